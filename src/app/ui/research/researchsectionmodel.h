#pragma once

#include "app/core/connectionhealth.h"
#include "app/core/stream.h"
#include "app/data/kbbackend.h"
#include "app/ui/research/researchlistmodel.h"
#include "app/ui/signedinframe.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>

namespace kb {

// The research section: the live list of the user's requests, the clock its progress texts are measured
// against, and which request the wide layout shows.
class ResearchSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY wideChanged)
    // Whether the section is on screen: the live list starts the first time it is, the clock runs while it
    // is.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(kb::FrameCapabilities *capabilities READ capabilities WRITE setCapabilities NOTIFY
                   capabilitiesChanged)
    Q_PROPERTY(int platform READ platform WRITE setPlatform NOTIFY capabilitiesChanged)
    Q_PROPERTY(bool localRunnerAllowed READ localRunnerAllowed NOTIFY capabilitiesChanged)
    Q_PROPERTY(kb::ResearchListModel *requests READ requests CONSTANT)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(kb::ConnectionHealth *health READ health NOTIFY backendChanged)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
    // The request the wide layout shows: the selected one, else the newest; empty when none.
    Q_PROPERTY(QString shownId READ shownId NOTIFY selectionChanged)
    Q_PROPERTY(int shownRow READ shownRow NOTIFY selectionChanged)
    Q_PROPERTY(QDateTime now READ now NOTIFY nowChanged)
public:
    using Clock = std::function<QDateTime()>;

    explicit ResearchSectionModel(QObject *parent = nullptr);
    ~ResearchSectionModel() override;

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    bool wide() const { return _wide; }
    void setWide(bool wide);
    bool shown() const { return _shown; }
    void setShown(bool shown);
    FrameCapabilities *capabilities() const { return _capabilities; }
    void setCapabilities(FrameCapabilities *capabilities);
    int platform() const { return _platform; }
    void setPlatform(int platform);
    bool localRunnerAllowed() const;

    ResearchListModel *requests() const { return _requests; }
    bool loaded() const { return _requests->present(); }
    ConnectionHealth *health() const { return _backend ? _backend->connectionHealth() : nullptr; }
    QString selectedId() const { return _selectedId; }
    QString shownId() const { return _shownId; }
    int shownRow() const { return _shownId.isEmpty() ? -1 : _requests->rowOf(_shownId); }
    QDateTime now() const { return _now; }

    // Tapping a row: the wide layout shows it, the narrow one asks for its page.
    Q_INVOKABLE void open(int row);
    // The New research dialog closed; `created` when it created a request.
    Q_INVOKABLE void newResearchClosed(bool created);

    // Tests replace the clock and its tick; the section reads the clock at creation, on every list and
    // on every tick (30 seconds) while shown.
    void setClock(Clock clock, std::chrono::milliseconds tick);

signals:
    void backendChanged();
    void wideChanged();
    void shownChanged();
    void capabilitiesChanged();
    void loadedChanged();
    void selectionChanged();
    void nowChanged();
    // A short message for the window's message area.
    void message(const QString &text);
    // The narrow layout pushes a page with the request's detail.
    void pageRequested(const QString &requestId);

private:
    void _startLiveList();
    void _onList(const LiveRows<ResearchRequest> &requests);
    void _tick();
    void _updateShown(bool selectionMoved = false);

    QPointer<KbBackend> _backend;
    QPointer<FrameCapabilities> _capabilities;
    int _platform = 0;
    bool _wide = false;
    bool _shown = false;
    ResearchListModel *_requests;
    std::unique_ptr<Stream> _stream;
    QTimer _clockTimer;
    Clock _clock;
    QDateTime _now;
    QString _selectedId;
    QString _shownId;
    int _lastShownRow = -1;
};

} // namespace kb
