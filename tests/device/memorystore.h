#pragma once

#include "app/device/commandstore.h"
#include "app/device/completion.h"

#include <QMap>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

// An in-memory command store. Every operation yields to the event loop first, as a network round trip
// would, so that overlapping commands really overlap.
class MemoryStore : public kb::CommandStore {
public:
    struct Row {
        QString status = QStringLiteral("pending");
        kb::Json result;
    };

    QMap<QString, Row> rows; // a command not listed here counts as pending
    QList<kb::Agent> agents;
    QStringList events;     // "claim <id>", "release <id>", "finish <id> <status>", "list"
    int claimFailures = 0;  // the next this many claims fail
    int finishFailures = 0; // the next this many finishes fail
    bool refuseFinish = false;
    bool failList = false;
    std::shared_ptr<kb::Completion> claimGate; // when set, claims wait for it after they are recorded

    QCoro::Task<bool> claim(QString id) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        events << QStringLiteral("claim ") + id;
        if (const auto gate = claimGate)
            co_await gate->wait();
        if (claimFailures > 0) {
            --claimFailures;
            throw std::runtime_error("claim refused");
        }
        Row &row = rows[id];
        if (row.status != QStringLiteral("pending"))
            co_return false;
        row.status = QStringLiteral("running");
        co_return true;
    }

    QCoro::Task<> release(QString id) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        events << QStringLiteral("release ") + id;
        Row &row = rows[id];
        if (row.status == QStringLiteral("running"))
            row.status = QStringLiteral("pending");
    }

    QCoro::Task<> finish(QString id, bool ok, kb::Json result) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        const QString status = ok ? QStringLiteral("done") : QStringLiteral("failed");
        events << QStringLiteral("finish ") + id + u' ' + status;
        if (finishFailures > 0) {
            --finishFailures;
            throw std::runtime_error("finish refused");
        }
        if (refuseFinish)
            throw kb::CommandWriteRefused("a client may not change a command from failed to done");
        rows[id] = Row{status, std::move(result)};
    }

    QCoro::Task<QList<kb::Agent>> listAgents() override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        events << QStringLiteral("list");
        if (failList)
            throw std::runtime_error("agents unavailable");
        // A copy: QCoro moves from any non-const lvalue that is co_returned, members included.
        co_return QList<kb::Agent>(agents);
    }

    QStringList claims() const { return events.filter(QStringLiteral("claim ")); }
    QStringList finishes() const { return events.filter(QStringLiteral("finish ")); }
};
