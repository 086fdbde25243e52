#pragma once

#include "app/ui/viewformat.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>
#include <utility>

namespace kb {

// Loads of a list of which only the newest request's answer counts: an answer that comes after a newer
// request started, or after its owner is gone, is dropped.
class LatestLoad {
public:
    // A new request; the earlier ones no longer count.
    quint64 next() { return ++_generation; }
    bool isLatest(quint64 generation) const { return generation == _generation; }

    // Awaits the listing and hands its rows and failure to `apply` (the rows empty and the failure's text
    // on a failure, the failure null otherwise), unless the owner is gone or a newer request started.
    template <typename Row, typename Apply>
    QCoro::Task<> apply(QPointer<QObject> owner, QCoro::Task<QList<Row>> listing, Apply apply) {
        const quint64 generation = next();
        QList<Row> rows;
        QString failure;
        try {
            rows = co_await std::move(listing);
        } catch (...) {
            failure = errorMessage(std::current_exception());
        }
        if (!owner || !isLatest(generation))
            co_return;
        apply(std::move(rows), failure);
    }

private:
    quint64 _generation = 0;
};

} // namespace kb
