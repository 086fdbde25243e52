#pragma once

#include <QJSValue>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace kb {

// Shows a short message at the bottom of the context's window, replacing the one shown; does nothing
// when the window has no message area.
void showSnack(QQuickItem *context, const QString &message);

// Opens the text prompt ("New knowledge base") in the context's window. `answer` gets the text without
// blanks at both ends, or a null QVariant when the user cancelled or dismissed it; it is called once.
// Yields false (and never calls `answer`) when the context is not shown in a QML window.
bool askText(QQuickItem *context, std::function<void(const QVariant &)> answer);

// Both for QML: `Ui.showSnack(this, "Research queued.")`, `Ui.askText(this, name => …)`; the callback
// gets the text, or null when cancelled.
class Ui : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    Q_INVOKABLE void showSnack(QQuickItem *context, const QString &message) const;
    Q_INVOKABLE void askText(QQuickItem *context, QJSValue callback) const;
};

// Hands the prompt's finished(result) to a function.
class TextPromptRelay : public QObject {
    Q_OBJECT
public:
    explicit TextPromptRelay(std::function<void(const QVariant &)> answer, QObject *parent)
        : QObject(parent), _answer(std::move(answer)) {}

public slots:
    void finished(const QVariant &result);

private:
    std::function<void(const QVariant &)> _answer;
};

} // namespace kb
