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
        active: !model.signedIn

        sourceComponent: AuthPage {
            signIn: gate.app.signIn
        }
    }

    Loader {
        id: signedInPage

        anchors.fill: parent
        active: model.signedIn

        // Named by file rather than as a type here, so that the frame and all its sections are compiled
        // when first needed instead of before the sign-in page can show. The loader keeps the source and
        // the properties for every later sign-in.
        Component.onCompleted: signedInPage.setSource("SignedInView.qml", {"app": gate.app})
    }
}
