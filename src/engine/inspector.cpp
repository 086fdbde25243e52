#include "inspector.h"

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>
#include <functional>

// The values one role took, row by row (rows told apart by a key role), since the watch began.
struct ModelWatch {
    QPointer<QAbstractItemModel> model;
    int keyRole = -1;
    int valueRole = -1;
    QJsonObject history; // key → [values in the order they were shown, each change once]
    int resets = 0;

    void record(int first, int last) {
        if (!model)
            return;
        for (int row = first; row <= last; ++row) {
            const QModelIndex index = model->index(row, 0);
            const QString key = index.data(keyRole).toString();
            const QJsonValue value = QJsonValue::fromVariant(index.data(valueRole));
            QJsonArray values = history.value(key).toArray();
            if (values.isEmpty() || values.last() != value) {
                values.append(value);
                history.insert(key, values);
            }
        }
    }
};

// The values one property of an item took, each change once, since the watch began.
class PropertyWatch : public QObject {
    Q_OBJECT
public:
    PropertyWatch(QQuickItem *item, QMetaProperty property, QObject *parent)
        : QObject(parent), _item(item), _property(property) {
        record();
    }
    QJsonArray values;

public slots:
    void record() {
        if (!_item)
            return;
        const QJsonValue value = QJsonValue::fromVariant(_property.read(_item));
        if (values.isEmpty() || values.last() != value)
            values.append(value);
    }

private:
    QPointer<QQuickItem> _item;
    QMetaProperty _property;
};

namespace {

void visit(QQuickItem *item, const std::function<void(QQuickItem *)> &visitor) {
    visitor(item);
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        visit(child, visitor);
}

QJsonObject describe(QQuickItem *item) {
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QJsonObject description{{"objectName", item->objectName()},
                            {"type", QString::fromLatin1(item->metaObject()->className())},
                            {"visible", item->isVisible()},
                            {"enabled", item->isEnabled()},
                            {"x", area.x()},
                            {"y", area.y()},
                            {"width", area.width()},
                            {"height", area.height()}};
    const QVariant text = item->property("text");
    if (text.isValid())
        description.insert("text", text.toString());
    return description;
}

QJsonObject failure(const QString &message) {
    return QJsonObject{{"ok", false}, {"error", message}};
}

} // namespace

std::unique_ptr<Inspector> Inspector::start(QQuickView *view, const QString &socketPath,
                                            const std::atomic<quint64> *contentFrames) {
#if defined(KB_INSPECTOR_ENABLED)
    std::unique_ptr<Inspector> inspector(new Inspector(view, contentFrames));
    inspector->_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!inspector->_server->listen(socketPath)) {
        std::fprintf(stderr, "The inspector cannot listen on %s: %s\n", qPrintable(socketPath),
                     qPrintable(inspector->_server->errorString()));
        return nullptr;
    }
    return inspector;
#else
    Q_UNUSED(view);
    Q_UNUSED(contentFrames);
    std::fprintf(stderr, "This build has no inspector; %s is not opened.\n", qPrintable(socketPath));
    return nullptr;
#endif
}

Inspector::Inspector(QQuickView *view, const std::atomic<quint64> *contentFrames)
    : _view(view), _contentFrames(contentFrames), _server(new QLocalServer(this)) {
    connect(_server, &QLocalServer::newConnection, this, &Inspector::_accept);
}

Inspector::~Inspector() = default;

QJsonObject Inspector::_watch(QQuickItem *item, const QJsonObject &request) {
    const QString watchName = request.value("watch").toString(item->objectName());
    if (request.contains("property")) {
        const QByteArray name = request.value("property").toString().toUtf8();
        const QMetaProperty property =
            item->metaObject()->property(item->metaObject()->indexOfProperty(name));
        if (!property.isValid() || !property.hasNotifySignal())
            return failure(QStringLiteral("%1 has no property %2 that announces its changes")
                               .arg(item->objectName(), QString::fromUtf8(name)));
        auto *watch = new PropertyWatch(item, property, this);
        connect(item, property.notifySignal(), watch,
                watch->metaObject()->method(watch->metaObject()->indexOfSlot("record()")));
        delete _propertyWatches.value(watchName);
        _propertyWatches.insert(watchName, watch);
        return {};
    }
    auto *model = qobject_cast<QAbstractItemModel *>(item->property("model").value<QObject *>());
    if (!model)
        return failure(QStringLiteral("%1 shows no item model").arg(item->objectName()));
    auto watch = std::make_shared<ModelWatch>();
    watch->model = model;
    const QHash<int, QByteArray> roles = model->roleNames();
    watch->keyRole = roles.key(request.value("key").toString().toUtf8(), -1);
    watch->valueRole = roles.key(request.value("role").toString().toUtf8(), -1);
    if (watch->keyRole < 0 || watch->valueRole < 0)
        return failure(
            QStringLiteral("the model of %1 has no role %2 or %3")
                .arg(item->objectName(), request.value("key").toString(), request.value("role").toString()));
    watch->record(0, model->rowCount() - 1);
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [watch](const QModelIndex &, int first, int last) { watch->record(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [watch](const QModelIndex &from, const QModelIndex &to) { watch->record(from.row(), to.row()); });
    connect(model, &QAbstractItemModel::modelReset, this, [watch] {
        ++watch->resets;
        watch->record(0, watch->model->rowCount() - 1);
    });
    _watches.insert(watchName, watch);
    return {};
}

void Inspector::_accept() {
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
    }
}

void Inspector::_read(QLocalSocket *socket) {
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        QJsonObject answer;
        if (!document.isObject()) {
            answer = failure(QStringLiteral("not a JSON object: ") + error.errorString());
        } else {
            answer = _view ? _answer(document.object()) : failure(QStringLiteral("the view is gone"));
            answer.insert("id", document.object().value("id"));
        }
        if (!answer.contains("ok"))
            answer.insert("ok", true);
        socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    }
}

QList<QQuickItem *> Inspector::_itemsNamed(const QString &name, QQuickItem *within) const {
    QList<QQuickItem *> visible;
    QList<QQuickItem *> hidden;
    visit(within ? within : _view->contentItem(), [&](QQuickItem *item) {
        if (item->objectName() == name)
            (item->isVisible() ? visible : hidden).append(item);
        // An open dialog or menu is no item: what shows of it is the item that holds its content.
        for (QObject *child : item->children()) {
            if (child->objectName() == name && !qobject_cast<QQuickItem *>(child) &&
                child->property("opened").toBool()) {
                if (auto *content = child->property("contentItem").value<QQuickItem *>();
                    content && content->parentItem())
                    visible.append(content->parentItem());
            }
        }
    });
    // Visible ones first: a test means what the user can see.
    return visible + hidden;
}

QList<QQuickItem *> Inspector::_target(const QJsonObject &request) const {
    const QString name = request.value("name").toString();
    if (!request.contains("within"))
        return _itemsNamed(name);
    QList<QQuickItem *> items;
    for (QQuickItem *outer : _itemsNamed(request.value("within").toString())) {
        for (QQuickItem *item : _itemsNamed(name, outer)) {
            if (!items.contains(item))
                items.append(item);
        }
    }
    return items;
}

QJsonObject Inspector::_answer(const QJsonObject &request) {
    const QString op = request.value("op").toString();
    if (op == QLatin1String("state")) {
        return QJsonObject{{"contentFrames", static_cast<qint64>(_contentFrames->load())},
                           {"visible", _view->isVisible()},
                           {"width", _view->width()},
                           {"height", _view->height()},
                           {"devicePixelRatio", _view->devicePixelRatio()},
                           {"title", _view->title()}};
    }
    if (op == QLatin1String("names") || op == QLatin1String("list")) {
        const QString prefix = request.value("prefix").toString();
        QJsonArray names;
        QJsonArray items;
        visit(_view->contentItem(), [&](QQuickItem *item) {
            if (item->isVisible() && !item->objectName().isEmpty() && item->objectName().startsWith(prefix)) {
                names.append(item->objectName());
                items.append(describe(item));
            }
        });
        return op == QLatin1String("names") ? QJsonObject{{"names", names}} : QJsonObject{{"items", items}};
    }
    if (op == QLatin1String("grab")) {
        const QImage image = _view->grabWindow();
        const QString path = request.value("path").toString();
        if (image.isNull() || !image.save(path, "PNG"))
            return failure(QStringLiteral("cannot save the window to ") + path);
        return {};
    }
    if (op == QLatin1String("key") && !request.contains("name"))
        return _pressKey(request.value("key").toString());
    if (op == QLatin1String("watched")) {
        if (PropertyWatch *watch = _propertyWatches.value(request.value("watch").toString()))
            return QJsonObject{{"values", watch->values}};
        const std::shared_ptr<ModelWatch> watch = _watches.value(request.value("watch").toString());
        if (!watch)
            return failure(QStringLiteral("no watch named ") + request.value("watch").toString());
        return QJsonObject{{"history", watch->history}, {"resets", watch->resets}};
    }

    const QString name = request.value("name").toString();
    const QList<QQuickItem *> items = _target(request);
    const int index = request.value("index").toInt(0);
    if (op == QLatin1String("find")) {
        QJsonObject answer{{"found", index >= 0 && index < items.size()}, {"count", items.size()}};
        if (index >= 0 && index < items.size())
            answer.insert("item", describe(items.at(index)));
        return answer;
    }
    if (index < 0 || index >= items.size())
        return failure(
            QStringLiteral("no item named %1 (index %2 of %3)").arg(name).arg(index).arg(items.size()));
    QQuickItem *item = items.at(index);
    if (op == QLatin1String("property")) {
        const QVariant value = item->property(request.value("property").toString().toUtf8().constData());
        if (!value.isValid())
            return failure(
                QStringLiteral("%1 has no property %2").arg(name, request.value("property").toString()));
        return QJsonObject{{"value", QJsonValue::fromVariant(value)}};
    }
    if (op == QLatin1String("click")) {
        if (!item->isVisible() || !item->isEnabled())
            return failure(QStringLiteral("%1 is not visible and enabled").arg(name));
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        const QPointF global = _view->mapToGlobal(centre);
        QMouseEvent press(QEvent::MouseButtonPress, centre, centre, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QGuiApplication::sendEvent(_view, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, centre, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QGuiApplication::sendEvent(_view, &release);
        return {};
    }
    if (op == QLatin1String("watch"))
        return _watch(item, request);
    if (op == QLatin1String("type") || op == QLatin1String("key")) {
        if (!item->isVisible() || !item->isEnabled())
            return failure(QStringLiteral("%1 is not visible and enabled").arg(name));
        item->forceActiveFocus(Qt::OtherFocusReason);
        if (!item->hasActiveFocus())
            return failure(QStringLiteral("%1 does not take the keyboard focus").arg(name));
        return op == QLatin1String("type") ? _typeText(request.value("text").toString())
                                           : _pressKey(request.value("key").toString());
    }
    return failure(QStringLiteral("unknown operation ") + op);
}

QJsonObject Inspector::_typeText(const QString &text) {
    for (const QChar character : text) {
        // Letters carry their key code as a keyboard would send it; the text is what gets typed.
        const int key = character.isLetterOrNumber() && character.unicode() < 0x80
                            ? character.toUpper().unicode()
                            : (character == u' ' ? int(Qt::Key_Space) : int(Qt::Key_unknown));
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, key, Qt::NoModifier, QString(character));
            QGuiApplication::sendEvent(_view, &event);
        }
    }
    return {};
}

QJsonObject Inspector::_pressKey(const QString &name) {
    const QKeySequence sequence = QKeySequence::fromString(name, QKeySequence::PortableText);
    if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown)
        return failure(QStringLiteral("not a key: ") + name);
    const QKeyCombination combination = sequence[0];
    const QString text = combination.key() == Qt::Key_Return || combination.key() == Qt::Key_Enter
                             ? QStringLiteral("\r")
                         : combination.key() == Qt::Key_Escape ? QStringLiteral("\x1b")
                         : combination.key() == Qt::Key_Tab    ? QStringLiteral("\t")
                                                               : QString();
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, combination.key(), combination.keyboardModifiers(), text);
        QGuiApplication::sendEvent(_view, &event);
    }
    return {};
}

#include "inspector.moc"
