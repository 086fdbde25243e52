#pragma once

// A live query as a Stream of records: every delivered list of rows is turned into records before it is
// passed on. A row that fails to parse fails the stream, so the resilient stream around it reconnects
// until the row is mended.

#include "app/core/stream.h"

#include "json/json.h"
#include <QVariant>
#include <functional>
#include <memory>

namespace kb {

namespace supabase {
class LiveQuery;
}

class LiveList final : public Stream {
    Q_OBJECT
public:
    // toRecords throws when a row cannot be read.
    LiveList(std::unique_ptr<supabase::LiveQuery> query, std::function<QVariant(const Json &rows)> toRecords);
    ~LiveList() override;

    void start() override;
    void stop() override;

private:
    void _onRows(const Json &rows);

    std::unique_ptr<supabase::LiveQuery> _query;
    std::function<QVariant(const Json &)> _toRecords;
    bool _started = false;
    bool _stopped = false;
};

} // namespace kb
