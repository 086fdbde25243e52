#pragma once

// Timing a change to the frame that shows it, for the view benchmarks.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstddef>
#include <vector>

namespace kb::bench {

// The value below which `fraction` of the values lie; -1 without values.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[size_t(fraction * double(values.size() - 1))];
}

// Starts `clock`, runs the change and waits for the first frame after it at which `shown` holds; its time
// in milliseconds, or -1 when none came within `timeoutMs`.
template <typename Change, typename Shown>
double timeToFrame(QQuickWindow &window, QElapsedTimer &clock, int timeoutMs, Change change, Shown shown) {
    QEventLoop loop;
    qint64 shownAt = -1;
    const auto swapped = QObject::connect(
        &window, &QQuickWindow::frameSwapped, &loop,
        [&] {
            if (shownAt >= 0 || !shown())
                return;
            shownAt = clock.nsecsElapsed();
            loop.quit();
        },
        Qt::DirectConnection);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    clock.start();
    change();
    if (shownAt < 0)
        loop.exec();
    QObject::disconnect(swapped);
    return shownAt < 0 ? -1 : double(shownAt) / 1e6;
}

// The samples of a change benchmark: the change to its frame, the part of it until the list model had
// the change, and an unchanged frame drawn right after, as the floor.
struct ChangeSamples {
    std::vector<double> changes;
    std::vector<double> toModel;
    std::vector<double> unchanged;
    int missed = 0;

    // One iteration: `change()` and `unchangedFrame()` give frame times (-1 when no frame came), `modelMs`
    // what the change took to reach the list model.
    // `state` is the benchmark's state (Google Benchmark).
    template <typename State, typename Change, typename Unchanged>
    void measure(State &state, int timeoutMs, Change change, const double &modelMs,
                 Unchanged unchangedFrame) {
        const double changed = change();
        const double reachedModel = modelMs;
        const double still = unchangedFrame();
        if (changed < 0 || still < 0) {
            ++missed;
            state.SetIterationTime(timeoutMs / 1e3);
            return;
        }
        changes.push_back(changed);
        toModel.push_back(reachedModel);
        unchanged.push_back(still);
        state.SetIterationTime(changed / 1e3);
    }
};

} // namespace kb::bench
