#include "app/core/connectionhealth.h"

namespace kb {

void ConnectionHealth::mark(const QString &name, bool failing) {
    const bool before = reconnecting();
    if (failing)
        _failing.insert(name);
    else
        _failing.remove(name);
    if (reconnecting() != before)
        emit reconnectingChanged(reconnecting());
}

} // namespace kb
