#pragma once

#include "app/data/kbbackend.h"
#include "app/ui/keyedlistmodel.h"
#include "app/ui/latestload.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace kb {

// The user's knowledge bases, newest first.
class KbListModel : public KeyedListModel<Kb> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The knowledge-base section keeps the list.")
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, CreatedRole };

    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const Kb &row) const override { return row.id; }
    bool sameRow(const Kb &a, const Kb &b) const override {
        return a.name == b.name && a.createdAt == b.createdAt;
    }
};

// The knowledge-base section: the list request, which knowledge base the wide layout shows, and
// creating a knowledge base.
class KbsSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY wideChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(kb::KbListModel *kbs READ kbs CONSTANT)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
    // The knowledge base of the wide layout's detail pane: the selected one, else the newest; empty when
    // none.
    Q_PROPERTY(QString shownId READ shownId NOTIFY selectionChanged)
    Q_PROPERTY(QString shownName READ shownName NOTIFY selectionChanged)
public:
    explicit KbsSectionModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    bool wide() const { return _wide; }
    void setWide(bool wide);
    bool loading() const { return _state == State::loading; }
    bool failed() const { return _state == State::failed; }
    QString error() const { return _error; }
    KbListModel *kbs() const { return _kbs; }
    QString selectedId() const { return _selectedId; }
    QString shownId() const { return _shownId; }
    QString shownName() const { return _shownName; }

    // Tapping a row: the wide layout shows it, the narrow one asks for its page.
    Q_INVOKABLE void open(int row);
    // The name prompt's answer: a name creates a knowledge base; null (cancelled) or blanks do nothing.
    Q_INVOKABLE void createNamed(const QVariant &answer);
    // Fetches the list again and selects the given knowledge base, in one change.
    Q_INVOKABLE void reload(const QString &selectId);

    QCoro::Task<> _create(QString name);

signals:
    void backendChanged();
    void wideChanged();
    void stateChanged();
    void selectionChanged();
    void message(const QString &text);
    // The narrow layout pushes a page with the knowledge base's tree.
    void pageRequested(const QString &kbId, const QString &name);

private:
    enum class State { loading, failed, ready };
    void _updateShown();

    QPointer<KbBackend> _backend;
    bool _wide = false;
    State _state = State::loading;
    QString _error;
    KbListModel *_kbs;
    LatestLoad _load;
    QString _selectedId;
    QString _shownId;
    QString _shownName;
    QString _reportedSelectedId;
};

} // namespace kb
