#include "app/ui/uiactions.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace kb {

void showSnack(QQuickItem *context, const QString &message) {
    if (!context || !context->window())
        return;
    auto *area = context->window()->contentItem()->findChild<QQuickItem *>(QStringLiteral("snack-area"));
    if (!area)
        return;
    QMetaObject::invokeMethod(area, "show", Q_ARG(QVariant, message));
}

bool askText(QQuickItem *context, std::function<void(const QVariant &)> answer) {
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    if (!engine || !context->window())
        return false;
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Tomevane/Ui/TextPromptDialog.qml")),
                            QQmlComponent::PreferSynchronous);
    QObject *prompt =
        component.isReady()
            ? component.createWithInitialProperties(
                  {{QStringLiteral("parent"), QVariant::fromValue(context->window()->contentItem())}},
                  qmlContext(context))
            : nullptr;
    if (!prompt) {
        qWarning() << "text prompt:" << component.errorString();
        return false;
    }
    auto *relay = new TextPromptRelay(std::move(answer), prompt);
    QObject::connect(prompt, SIGNAL(finished(QVariant)), relay, SLOT(finished(QVariant)));
    QMetaObject::invokeMethod(prompt, "open");
    return true;
}

void TextPromptRelay::finished(const QVariant &result) {
    if (_answer)
        _answer(result);
    // The prompt answers once; it and this relay go after the signal has been delivered.
    _answer = nullptr;
    parent()->deleteLater();
}

void Ui::showSnack(QQuickItem *context, const QString &message) const {
    kb::showSnack(context, message);
}

void Ui::askText(QQuickItem *context, QJSValue callback) const {
    kb::askText(context, [callback](const QVariant &result) mutable {
        if (!callback.isCallable())
            return;
        callback.call({result.isNull() ? QJSValue(QJSValue::NullValue) : QJSValue(result.toString())});
    });
}

} // namespace kb
