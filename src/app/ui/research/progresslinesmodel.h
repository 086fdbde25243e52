#pragma once

#include "app/ui/research/researchrules.h"

#include <QDateTime>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kb {

// The progress lines of one request at the section's now, for ResearchProgressView:
// `ProgressLinesModel { request: model.request; now: section.now }`.
class ProgressLinesModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant request READ request WRITE setRequest NOTIFY requestChanged)
    Q_PROPERTY(QDateTime now READ now WRITE setNow NOTIFY nowChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY linesChanged)
    Q_PROPERTY(bool waiting READ waiting NOTIFY linesChanged)
    Q_PROPERTY(QString text READ text NOTIFY linesChanged)
    Q_PROPERTY(bool hasBar READ hasBar NOTIFY linesChanged)
    Q_PROPERTY(double barValue READ barValue NOTIFY linesChanged)
    Q_PROPERTY(QString barLabel READ barLabel NOTIFY linesChanged)
    Q_PROPERTY(QString minutesLeft READ minutesLeft NOTIFY linesChanged)
    Q_PROPERTY(QString noNews READ noNews NOTIFY linesChanged)
public:
    using QObject::QObject;

    QVariant request() const { return _request; }
    void setRequest(const QVariant &request);
    QDateTime now() const { return _now; }
    void setNow(const QDateTime &now);

    bool empty() const { return _lines.isEmpty(); }
    bool waiting() const { return _lines.waiting; }
    QString text() const { return _lines.text; }
    bool hasBar() const { return _lines.hasBar; }
    double barValue() const { return _lines.barValue; }
    QString barLabel() const { return _lines.barLabel; }
    QString minutesLeft() const { return _lines.minutesLeft; }
    QString noNews() const { return _lines.noNews; }

signals:
    void requestChanged();
    void nowChanged();
    void linesChanged();

private:
    void _update();

    QVariant _request;
    QDateTime _now;
    ProgressLines _lines;
};

} // namespace kb
