#include "app/ui/keyedlistmodel.h"

namespace kb {

QList<bool> longestAscendingRun(const QList<qsizetype> &values) {
    // Patience sorting: tails[k] is the entry ending the best run of length k + 1 found so far.
    QList<qsizetype> tails;
    QList<qsizetype> before(values.size(), -1);
    for (qsizetype i = 0; i < values.size(); ++i) {
        const auto at =
            std::lower_bound(tails.begin(), tails.end(), values[i],
                             [&](qsizetype tail, qsizetype value) { return values[tail] < value; });
        if (at != tails.begin())
            before[i] = *(at - 1);
        if (at == tails.end())
            tails.append(i);
        else
            *at = i;
    }
    QList<bool> inRun(values.size(), false);
    for (qsizetype i = tails.isEmpty() ? -1 : tails.constLast(); i >= 0; i = before[i])
        inRun[i] = true;
    return inRun;
}

} // namespace kb
