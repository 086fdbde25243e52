#pragma once

#include <QString>

namespace kb {

// The holder text that a claim writes into a command row: this machine, and this process by its id and
// start time. Every device service of the process writes the same text.
QString thisProcessHolder();

// The holder text of another process of this machine; empty when it cannot be read (it has ended, or
// this system is not one that can tell).
QString processHolder(qint64 pid);

// True only when the process that `holder` names has certainly ended: it is of this machine, and either
// the machine has started again since, or no process with that id and start time runs now. A holder of
// another machine, of a form this program does not know, or of a process it cannot look at counts as
// alive.
bool holderHasEnded(const QString &holder);

} // namespace kb
