#pragma once

#include "app/core/capabilities.h"
#include "app/ui/signedinframe.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace kb {

// Label and icon name of a section.
QString sectionName(AppSection section);  // "kbs", "research", "agents", "devices"
QString sectionLabel(AppSection section); // "KBs", "Research", "Agents", "Devices"
QString sectionIcon(AppSection section);

// The adaptive shell's state: the visible sections (fixed when first known), the current one and the
// ones visited so far. A page is built only once visited and then kept.
class ShellModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        kb::FrameCapabilities *capabilities READ capabilities WRITE setCapabilities NOTIFY sectionsChanged)
    Q_PROPERTY(int platform READ platform WRITE setPlatform NOTIFY sectionsChanged)
    Q_PROPERTY(QStringList sections READ sectionNames NOTIFY sectionsChanged)
    Q_PROPERTY(QStringList labels READ labels NOTIFY sectionsChanged)
    Q_PROPERTY(QStringList icons READ icons NOTIFY sectionsChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY sectionsChanged)
    Q_PROPERTY(int index READ index NOTIFY indexChanged)
    Q_PROPERTY(QString currentLabel READ currentLabel NOTIFY indexChanged)
    Q_PROPERTY(QVariantList visited READ visitedList NOTIFY indexChanged)
public:
    using QObject::QObject;

    FrameCapabilities *capabilities() const { return _capabilities; }
    // The sections are computed from the first capabilities given; later ones change nothing.
    void setCapabilities(FrameCapabilities *capabilities);
    int platform() const { return int(_platform); }
    void setPlatform(int platform);

    const QList<AppSection> &sections() const { return _sections; }
    QStringList sectionNames() const;
    QStringList labels() const;
    QStringList icons() const;
    bool empty() const { return _sections.isEmpty(); }
    int index() const { return _index; }
    QString currentLabel() const;
    bool isVisited(int position) const { return _visited.contains(position); }
    QVariantList visitedList() const;

    // Makes the section at this position current (and visited); positions outside the list are ignored.
    Q_INVOKABLE void select(int position);

signals:
    void sectionsChanged();
    void indexChanged();

private:
    void _fixSections();

    QPointer<FrameCapabilities> _capabilities;
    KbPlatform _platform = KbPlatform::desktop;
    bool _fixed = false;
    QList<AppSection> _sections;
    int _index = 0;
    QSet<int> _visited;
};

} // namespace kb
