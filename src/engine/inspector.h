#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickView;
struct ModelWatch;
class PropertyWatch;

// A test's window into the running program: when KB_INSPECTOR_SOCKET names a path, the engine listens
// there (a local socket only the user can open) and answers one JSON object per line. Items are found
// by their objectName, the element keys of the views.
//
//   {"id":1,"op":"state"}                          → contentFrames, visible, width, height, devicePixelRatio,
//                                                     title
//   {"id":2,"op":"find","name":"google-sign-in"}   → found, count, item {objectName, type, visible,
//                                                     enabled, x, y, width, height, text?}
//   {"id":3,"op":"property","name":"…","property":"text"} → value
//   {"id":4,"op":"click","name":"…"}               → a left click at the item's centre, through the
//                                                     window's own event delivery
//   {"id":5,"op":"type","name":"…","text":"abc"}   → focuses the item, then one key press and release
//                                                     per character
//   {"id":6,"op":"key","key":"Return"}             → one key (QKeySequence's names: Return, Escape, Tab,
//                                                     Ctrl+A…) to the focused item, or to "name" once
//                                                     focused
//   {"id":7,"op":"names"}                          → names: the objectNames of every visible item
//   {"id":8,"op":"list","prefix":"node-row-"}      → items: the visible items whose objectName starts so
//   {"id":9,"op":"grab","path":"/tmp/x.png"}       → the window as drawn, saved as PNG
//   {"id":10,"op":"watch","name":"command-list","key":"commandId","role":"status","watch":"w"}
//                                                  → from now on, records each value the role takes in
//                                                     the item's model, row by row (told apart by "key")
//   {"id":11,"op":"watch","name":"update-progress","property":"value","watch":"p"}
//                                                  → from now on, records each value the property takes
//   {"id":12,"op":"watched","watch":"w"}           → a model's watch: history {key: [values]}, resets
//                                                     (model resets seen); a property's: values
//
// Requests that name an item may add "within" (the item is searched under the items of that name, say
// one row of a list) and "index" (the n-th match, visible ones first; 0 by default). An open dialog or
// menu is found by its own objectName as the item that shows it.
//
// Every answer carries the request's id and "ok"; a failed one an "error" text. Left out of builds
// made with -DKB_INSPECTOR=OFF.
class Inspector : public QObject {
    Q_OBJECT
public:
    // Null when the build leaves the inspector out or the socket cannot be opened (reported on stderr).
    static std::unique_ptr<Inspector> start(QQuickView *view, const QString &socketPath,
                                            const std::atomic<quint64> *contentFrames);
    ~Inspector() override;

private:
    Inspector(QQuickView *view, const std::atomic<quint64> *contentFrames);
    void _accept();
    void _read(QLocalSocket *socket);
    QJsonObject _answer(const QJsonObject &request);
    // The items of that objectName under `within` (the whole view when null), visible ones first.
    QList<QQuickItem *> _itemsNamed(const QString &name, QQuickItem *within = nullptr) const;
    // The items a request names: "name", searched under every item named "within" when given.
    QList<QQuickItem *> _target(const QJsonObject &request) const;
    QJsonObject _watch(QQuickItem *item, const QJsonObject &request);
    QJsonObject _typeText(const QString &text);
    QJsonObject _pressKey(const QString &name);

    QPointer<QQuickView> _view;
    const std::atomic<quint64> *_contentFrames;
    QLocalServer *_server = nullptr;
    QHash<QString, std::shared_ptr<ModelWatch>> _watches;
    QHash<QString, PropertyWatch *> _propertyWatches; // children of this
};
