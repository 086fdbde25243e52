#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

namespace kb::worker {

// Settings of the research worker, from backend/config/local.env with environment variables of the same
// names taking precedence.
struct WorkerConfig {
    QByteArray conninfo;                        // KB_WORKER_CONNINFO: libpq connection as kb_research_worker
    std::chrono::milliseconds step{3000};       // KB_WORKER_STEP_MS: pause between two steps of a request
    std::chrono::milliseconds lease{30000};     // KB_WORKER_LEASE_MS: how long a claim holds without renewal
    std::chrono::milliseconds checkEvery{5000}; // KB_WORKER_CHECK_MS: look at a desktop that is not answering
    int taskTimeoutSeconds = 900;               // KB_WORKER_TASK_TIMEOUT_S: time limit of one agent task
    int offlineAfterSeconds = 150; // KB_WORKER_OFFLINE_AFTER_S: a desktop silent this long is offline

    static WorkerConfig load(const QString &rootDir);
};

} // namespace kb::worker
