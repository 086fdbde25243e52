#pragma once

#include "app/device/commandstore.h"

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
    QStringList events; // "claim <id>", "finish <id> <status>", "list"
    bool failClaim = false;
    bool failFinish = false;
    bool failList = false;

    QCoro::Task<bool> claim(QString id) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        events << QStringLiteral("claim ") + id;
        if (failClaim)
            throw std::runtime_error("claim refused");
        Row &row = rows[id];
        if (row.status != QStringLiteral("pending"))
            co_return false;
        row.status = QStringLiteral("running");
        co_return true;
    }

    QCoro::Task<> finish(QString id, bool ok, kb::Json result) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        const QString status = ok ? QStringLiteral("done") : QStringLiteral("failed");
        events << QStringLiteral("finish ") + id + u' ' + status;
        if (failFinish)
            throw std::runtime_error("finish refused");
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
