#pragma once

// The root view in a window of our own, as the engine would host it, over fakes: a sign-in interface,
// the frame's services and, when asked for, an update controller with a fake manifest and download.

#include "app/theme/apptheme.h"
#include "app/ui/appcontext.h"
#include "app/ui/signedinframe.h"
#include "fakes.h"
#include "fakeupdates.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

namespace kb::test {

// How long a rendered view may take to reach an expected state. QtTest's 5 s default is too short for
// software OpenGL on a machine running other tests beside it; the bound only matters when a check fails.
inline constexpr int viewWaitMs = 30000;

// Once per process, before the first view: what the launch of the root view does.
inline void prepareViews() {
    theme::useBasicStyle();
    theme::registerFonts();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

struct ViewHarness {
    struct Options {
        bool signedIn = false;
        bool withUpdates = false;
        FakeFrameSetup frame;
        QSize size{1280, 720};
        KbPlatform platform = KbPlatform::desktop;
        // The frame's services; fakes made from `frame` when not given.
        FrameServicesFactory frameServices;
    };

    Events events = std::make_shared<QStringList>();
    std::unique_ptr<Updates> updates;
    FakeSignIn *signIn = nullptr;
    FakeFrameServices *services = nullptr; // the latest frame's
    int framesMade = 0;
    std::unique_ptr<QQuickView> view;
    AppContext *app = nullptr;

    explicit ViewHarness(Options options) {
        if (options.withUpdates)
            updates = std::make_unique<Updates>();
        signIn = new FakeSignIn(events, options.signedIn);
        view = std::make_unique<QQuickView>();
        FrameServicesFactory makeServices = options.frameServices;
        if (!makeServices) {
            makeServices = [this, setup = options.frame]() -> std::unique_ptr<FrameServices> {
                auto made = std::make_unique<FakeFrameServices>(events, setup);
                services = made.get();
                ++framesMade;
                return made;
            };
        }
        app = new AppContext(signIn, updates ? updates->controller.get() : nullptr, options.platform,
                             std::move(makeServices), view.get());
        view->setColor(QColor(0x04, 0x0B, 0x1A));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        if (!loadRootView(view.get(), app))
            qFatal("the root view could not be made");
        view->resize(options.size);
        view->show();
        view->requestActivate();
        if (!QTest::qWaitForWindowExposed(view.get(), viewWaitMs) ||
            !QTest::qWaitForWindowActive(view.get(), viewWaitMs))
            qFatal("the window was not shown");
    }

    ~ViewHarness() {
        // The view and the app context (its child) go before the update controller they refer to.
        view.reset();
        waitForDeviceStops(events, viewWaitMs);
    }

    QQuickItem *root() const { return view->rootObject(); }
    // By objectName, among the objects declared in the views and among the items on screen (delegates of
    // repeaters and the contents of popups have no object parent in the view).
    QQuickItem *find(const QString &name) const {
        if (auto *item = root()->findChild<QQuickItem *>(name))
            return item;
        return findItem(view->contentItem(), name);
    }
    static QQuickItem *findItem(QQuickItem *item, const QString &name) {
        if (item->objectName() == name)
            return item;
        // A dialog or menu is no item: while it is open, what shows of it is the item that holds its content.
        for (QObject *child : item->children()) {
            if (child->objectName() == name && !qobject_cast<QQuickItem *>(child) &&
                child->property("opened").toBool()) {
                if (auto *content = child->property("contentItem").value<QQuickItem *>())
                    return content->parentItem();
            }
        }
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findItem(child, name))
                return found;
        }
        return nullptr;
    }
    // The item's visibility as the user sees it: itself and every ancestor visible.
    bool shows(const QString &name) const {
        QQuickItem *item = find(name);
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    }
    SignedInFrame *frame() const { return root()->findChild<SignedInFrame *>(); }

    // Where the item's centre is on screen once it stands still: a dialog re-centres itself while its
    // content settles (a row appears, a font arrives), and a click aimed before that lands elsewhere.
    QPoint settledCentre(QQuickItem *item) const {
        const auto centreOf = [item] {
            return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        };
        QPoint centre = centreOf();
        int unchanged = 0;
        QElapsedTimer waited;
        waited.start();
        while (unchanged < 3 && waited.elapsed() < viewWaitMs) {
            QTest::qWait(20);
            const QPoint now = centreOf();
            unchanged = now == centre ? unchanged + 1 : 0;
            centre = now;
        }
        return centre;
    }
    void click(QQuickItem *item) const {
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, settledCentre(item));
    }
    void click(const QString &name) const {
        QQuickItem *item = find(name);
        if (!item)
            qFatal("no item %s", qPrintable(name));
        click(item);
    }
    // Clicks into the field and types the text, one key at a time (QTest types whole texts into widgets
    // only).
    void type(const QString &field, const QString &text) const {
        click(field);
        QQuickItem *item = find(field);
        if (!QTest::qWaitFor([item] { return item->hasActiveFocus(); }, viewWaitMs))
            qFatal("the click did not give %s the focus", qPrintable(field));
        for (const QChar character : text)
            QTest::keyClick(view.get(), character.toLatin1());
    }
    void resize(int width, int height) {
        view->resize(width, height);
        QTest::qWait(20);
    }
};

} // namespace kb::test
