#pragma once

// Types of other libraries that the views hold as properties. They are made in C++, never in QML.

#include "app/core/connectionhealth.h"
#include "app/data/kbbackend.h"
#include "app/update/updatecontroller.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace kb {

struct KbBackendForeign {
    Q_GADGET
    QML_FOREIGN(kb::KbBackend)
    QML_NAMED_ELEMENT(KbBackend)
    QML_UNCREATABLE("The signed-in frame makes the data layer.")
};

struct ConnectionHealthForeign {
    Q_GADGET
    QML_FOREIGN(kb::ConnectionHealth)
    QML_NAMED_ELEMENT(ConnectionHealth)
    QML_UNCREATABLE("The data layer owns its connection health.")
};

struct UpdateControllerForeign {
    Q_GADGET
    QML_FOREIGN(kb::UpdateController)
    QML_NAMED_ELEMENT(UpdateController)
    QML_UNCREATABLE("Start-up makes the update controller.")
};

} // namespace kb
