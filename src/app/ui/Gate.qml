import QtQuick
import Tomevane.Ui

// Shows the sign-in page while nobody is signed in and the signed-in frame while someone is; the frame
// is made anew for every sign-in and destroyed at sign-out.
Item {
    id: gate

    required property AppContext app

    objectName: "gate"

    GateModel {
        id: model

        signIn: gate.app.signIn
    }

    Loader {
        anchors.fill: parent
        sourceComponent: model.signedIn ? signedInComponent : authComponent
    }

    Component {
        id: authComponent

        AuthPage {
            signIn: gate.app.signIn
        }
    }
    Component {
        id: signedInComponent

        SignedInView {
            app: gate.app
        }
    }
}
