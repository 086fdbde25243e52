// Renders the sign-in page, the update banner and the shell in their states, checks the theme's colours
// at known points of each picture and, when KB_SCREENSHOT_DIR names a folder, saves them there as
// <state>@<scale>.png. Run it at QT_SCALE_FACTOR 1 and 1.5 (scripts/screenshots does both).

#include "app/ui/research/researchsectionmodel.h"
#include "screenfakes.h"
#include "sectionharness.h"
#include "viewharness.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QStyleHints>

using namespace kb;
using namespace kb::test;

namespace {

// A point inside an item, in its own logical coordinates; negative values count from its right or
// bottom edge.
struct Probe {
    const char *item;
    QPointF at;
    const char *colour;
};

QPoint pixelOf(const ViewHarness &views, QQuickItem *item, QPointF at) {
    const QPointF local(at.x() < 0 ? item->width() + at.x() : at.x(),
                        at.y() < 0 ? item->height() + at.y() : at.y());
    const QPointF scene = item->mapToScene(local);
    const qreal ratio = views.view->devicePixelRatio();
    return QPoint(int(scene.x() * ratio), int(scene.y() * ratio));
}

bool near(QColor a, QColor b, int tolerance = 3) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Whether some pixel of the item's box has the colour (for text, whose glyph cores carry it).
bool itemShowsColour(const ViewHarness &views, const QImage &image, const QString &name, QColor colour) {
    QQuickItem *item = views.find(name);
    if (!item)
        return false;
    const QPoint topLeft = pixelOf(views, item, {0, 0});
    const QPoint bottomRight = pixelOf(views, item, {item->width(), item->height()});
    for (int y = topLeft.y(); y < bottomRight.y() && y < image.height(); ++y)
        for (int x = topLeft.x(); x < bottomRight.x() && x < image.width(); ++x)
            if (near(image.pixelColor(x, y), colour, 6))
                return true;
    return false;
}

// The research screens' now: their requests' times are set from it, and the section's clock is fixed
// to it, so that texts measured from now ("about 2 min left") read the same in every run.
QDateTime screenNow() {
    return QDateTime(QDate(2026, 3, 5), QTime(9, 7), Qt::UTC);
}

// The screens' data: two knowledge bases, a tree three levels deep, and research requests in the states
// the research list tells apart, their times relative to screenNow.
std::unique_ptr<FakeBackend> screenData(QString email) {
    auto backend = std::make_unique<ScreenBackend>(email);
    backend->kbs = {kbRow("k2", "Mosses of the north", "2026-03-05T09:07:00Z"),
                    kbRow("k1", "A knowledge base with a name long enough to be cut at the end of its row")};
    backend->nodes.insert(
        QStringLiteral("k2"),
        {nodeRow("top", std::nullopt, "Mosses of the north"), nodeRow("peat", "top", "Peat mosses", 1),
         nodeRow("sphagnum", "peat", "Sphagnum", 0,
                 Json{{"scope", "Bog-forming species of the boreal zone"},
                      {"status", "done"},
                      {"sections",
                       {{"Overview", "Sphagnum holds up to twenty times its dry weight in water."},
                        {"Range", "Circumboreal; south to the mountains of the temperate zone."}}}}),
         nodeRow("feather", "top", "Feather mosses", 2), nodeRow("lost", "gone", "Never shown")});
    backend->devices = {deviceRow("d1", "Tower")};
    backend->agents = {agentRow("a1", "local", "Scout", "d1")};
    return backend;
}

QList<ResearchRequest> researchStates() {
    const QDateTime now = screenNow();
    const auto at = [&now](qint64 secs) { return now.addSecs(secs).toString(Qt::ISODate).toStdString(); };
    const Json plan{
        {"nodes",
         {{{"key", "r"}, {"label", "Mosses of Norway"}, {"type", "topic"}, {"headings", {"Overview"}}},
          {{"key", "a"},
           {"label", "Peat mosses"},
           {"type", "group"},
           {"parent", "r"},
           {"headings", {"Species", "Habitat"}}},
          {{"key", "b"}, {"label", "Feather mosses"}, {"type", "group"}, {"parent", "r"}}}}};
    return {requestRow("waiting", "planning",
                       Json{{"topic", "Lichens of coastal cliffs"}, {"updated_at", at(-30)}}),
            requestRow("busy", "researching",
                       Json{{"topic", "Mosses of Norway: peat, feather and rock mosses from the coast to the "
                                      "mountains, with their habitats"},
                            {"runner", "device"},
                            {"progress",
                             {{"text", "Reading sources"},
                              {"done", 7},
                              {"total", 5},
                              {"eta_at", at(61)},
                              {"updated_at", at(-60)}}}}),
            requestRow("stale", "researching",
                       Json{{"topic", "Ferns of the Atlantic islands"},
                            {"progress", {{"text", "Writing sections"}, {"updated_at", at(-21 * 60 - 30)}}}}),
            requestRow("approval", "awaiting_approval",
                       Json{{"topic", "Mosses of Norway"},
                            {"runner", "device"},
                            {"reason", "The planner proposes three sections."},
                            {"plan", plan},
                            {"progress", {{"text", "Plan ready"}, {"done", 1}, {"total", 4}}}}),
            requestRow("failed", "failed",
                       Json{{"topic", "Algae"}, {"reason", "The worker stopped: quota used up."}}),
            // A node whose parent key names no node of the plan: neither it nor its child is shown.
            requestRow(
                "orphan", "approved",
                Json{{"topic", "Lichens"},
                     {"plan",
                      {{"nodes",
                        {{{"key", "l"}, {"label", "Lichens"}, {"type", "topic"}, {"headings", {"Overview"}}},
                         {{"key", "c"}, {"label", "Crustose lichens"}, {"type", "group"}, {"parent", "l"}},
                         {{"key", "x"}, {"label", "Detached node"}, {"type", "group"}, {"parent", "gone"}},
                         {{"key", "y"}, {"label", "Under the detached node"}, {"parent", "x"}}}}}}})};
}

// The screens' data with changes: ScreenBackend's lists and failures.
ViewHarness::Options withScreenData(std::function<void(ScreenBackend &)> change, QSize size = {1280, 720}) {
    ViewHarness::Options options;
    options.signedIn = true;
    options.size = size;
    options.frame.makeBackend = [change](QString email) {
        std::unique_ptr<FakeBackend> made = screenData(email);
        change(static_cast<ScreenBackend &>(*made));
        return made;
    };
    return options;
}

// Waits for a StackView's push or pop to end, so that pictures and taps catch the pages at rest.
void settle(const ViewHarness &views, const char *stack) {
    QQuickItem *item = views.find(QString::fromLatin1(stack));
    QVERIFY(item && QTest::qWaitFor([item] { return !item->property("busy").toBool(); }));
}

ScreenBackend &screenBackendOf(const ViewHarness &views) {
    return static_cast<ScreenBackend &>(*views.services->backend());
}

ViewHarness::Options withScreenData(QSize size = {1280, 720}) {
    ViewHarness::Options options;
    options.signedIn = true;
    options.size = size;
    options.frame.makeBackend = screenData;
    return options;
}

// Opens the research section on the fixed clock and delivers its first list.
void openResearch(const ViewHarness &views, const QList<ResearchRequest> &requests) {
    QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-research")), viewWaitMs);
    views.click(QStringLiteral("nav-research"));
    QTRY_VERIFY_WITH_TIMEOUT(screenBackendOf(views).research, viewWaitMs);
    auto *section = views.find(QStringLiteral("section-research"))->findChild<ResearchSectionModel *>();
    QVERIFY(section);
    section->setClock([] { return screenNow(); }, std::chrono::hours(1));
    screenBackendOf(views).research->deliver(requests);
}

// Opens the New research dialog over an empty research list.
void openNewResearch(const ViewHarness &views) {
    openResearch(views, {});
    QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-new")), viewWaitMs);
    views.click(QStringLiteral("research-new"));
    QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-start")), viewWaitMs);
}

bool chooseIn(const ViewHarness &views, const char *dropdown, int index) {
    QQuickItem *item = views.find(QString::fromLatin1(dropdown));
    return item && QMetaObject::invokeMethod(item, "activated", Q_ARG(int, index));
}

// Whether all of the item lies within the Flickable's viewport.
bool wholeInView(const ViewHarness &views, const char *flickable, const char *name) {
    QQuickItem *view = views.find(QString::fromLatin1(flickable));
    QQuickItem *item = views.find(QString::fromLatin1(name));
    if (!view || !item || !item->isVisible())
        return false;
    const QRectF box = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
    return box.top() >= -0.5 && box.bottom() <= view->height() + 0.5;
}

// Whether a visible item under this one shows a text that contains the words.
bool showsText(QQuickItem *item, const QString &words) {
    if (!item->isVisible())
        return false;
    if (item->property("text").toString().contains(words))
        return true;
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [&words](QQuickItem *child) { return showsText(child, words); });
}

// Whether the New research form's scroll bar is on for good (ScrollBar.AlwaysOn), as it is while part of
// the form is out of view.
bool scrollBarOn(const ViewHarness &views) {
    QQuickItem *bar = views.find(QStringLiteral("new-research-scrollbar"));
    return bar && bar->property("policy").toInt() == 2;
}

// Moves the mouse off the controls, so that buttons are drawn at rest rather than hovered.
void restMouse(const ViewHarness &views) {
    QTest::mouseMove(views.view.get(), QPoint(4, 4));
}

} // namespace

class TestScreens : public QObject {
    Q_OBJECT

    QString _folder = qEnvironmentVariable("KB_SCREENSHOT_DIR");
    int _scale = 100;

    QImage grab(ViewHarness &views, const QString &state) {
        QTest::qWait(100); // let images load and bindings settle
        QImage image = views.view->grabWindow();
        if (!_folder.isEmpty()) {
            QDir().mkpath(_folder);
            image.save(QStringLiteral("%1/%2@%3.png").arg(_folder, state).arg(_scale));
        }
        return image;
    }

    void probe(const ViewHarness &views, const QImage &image, std::initializer_list<Probe> probes) {
        for (const Probe &p : probes) {
            QQuickItem *item = views.find(QString::fromLatin1(p.item));
            QVERIFY2(item, p.item);
            const QPoint pixel = pixelOf(views, item, p.at);
            const QColor seen = image.pixelColor(pixel);
            QVERIFY2(near(seen, QColor(QString::fromLatin1(p.colour))),
                     qPrintable(QStringLiteral("%1 at %2,%3: %4, expected %5")
                                    .arg(p.item)
                                    .arg(pixel.x())
                                    .arg(pixel.y())
                                    .arg(seen.name(), p.colour)));
        }
    }

private slots:
    void initTestCase() {
        prepareViews();
        _scale = qRound(qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble() * 100);
    }

    // The brand fill's states in their order of precedence: pressed over hovered over resting.
    void brandFillFollowsHoverAndPress() {
        ViewHarness views({});
        QQuickItem *button = views.find(QStringLiteral("google-sign-in"));
        QVERIFY(button);
        const QPoint centre = views.settledCentre(button);
        probe(views, views.view->grabWindow(), {{"google-sign-in", {6, -20}, "#679cff"}});

        QTest::mouseMove(views.view.get(), centre);
        QTRY_VERIFY_WITH_TIMEOUT(button->property("hovered").toBool(), viewWaitMs);
        probe(views, views.view->grabWindow(), {{"google-sign-in", {6, -20}, "#90b7ff"}});

        QTest::mousePress(views.view.get(), Qt::LeftButton, {}, centre);
        QTRY_VERIFY_WITH_TIMEOUT(button->property("down").toBool(), viewWaitMs);
        probe(views, views.view->grabWindow(), {{"google-sign-in", {6, -20}, "#b9d2ff"}});

        // Let go outside the button: no sign-in starts.
        const QPoint outside(2, 2);
        QTest::mouseMove(views.view.get(), outside);
        QTest::mouseRelease(views.view.get(), Qt::LeftButton, {}, outside);
        QTRY_VERIFY_WITH_TIMEOUT(!button->property("down").toBool(), viewWaitMs);
        probe(views, views.view->grabWindow(), {{"google-sign-in", {6, -20}, "#679cff"}});
    }

    void signInPage() {
        ViewHarness views({});
        QImage idle = grab(views, QStringLiteral("signin-idle"));
        probe(views, idle,
              {{"auth-page", {8, 8}, "#010309"},
               {"sign-in-card", {12, 12}, "#09152c"},
               {"sign-in-card", {0.4, 40}, "#193365"},
               {"google-sign-in", {6, -20}, "#679cff"}});

        QMetaObject::invokeMethod(views.find(QStringLiteral("google-sign-in")), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("sign-in-waiting")), viewWaitMs);
        QImage waiting = grab(views, QStringLiteral("signin-waiting"));
        probe(views, waiting, {{"google-sign-in", {6, -20}, "#102245"}});

        views.signIn->failSignIn(QStringLiteral("Google sign-in timed out. Try again."));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("sign-in-error")), viewWaitMs);
        QImage failed = grab(views, QStringLiteral("signin-failed"));
        probe(views, failed, {{"google-sign-in", {6, -20}, "#679cff"}});
        QVERIFY(itemShowsColour(views, failed, QStringLiteral("sign-in-error"), QColor("#fa6863")));
    }

    void updateBanner() {
        ViewHarness::Options options;
        options.withUpdates = true;
        ViewHarness views(options);
        views.updates->check();
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("update-banner")), viewWaitMs);
        QImage offered = grab(views, QStringLiteral("banner-offered"));
        probe(views, offered,
              {{"update-banner", {2, 2}, "#010309"},
               {"update-banner", {4, -0.5}, "#193365"},
               {"update-now", {6, -10}, "#679cff"}});
        QVERIFY(itemShowsColour(views, offered, QStringLiteral("update-title"), QColor("#f8fafe")));

        QMetaObject::invokeMethod(views.find(QStringLiteral("update-now")), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("update-progress")), viewWaitMs);
        views.updates->gate.report(40, 100);
        QImage downloading = grab(views, QStringLiteral("banner-downloading"));
        QQuickItem *bar = views.find(QStringLiteral("update-progress"));
        probe(views, downloading,
              {{"update-now", {6, -10}, "#102245"},
               {"update-progress", {bar->width() * 0.2, 1}, "#679cff"},
               {"update-progress", {bar->width() * 0.7, 1}, "#102245"}});

        views.updates->gate.release(QStringLiteral("download: HTTP 404"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("update-progress")), viewWaitMs);
        QImage failed = grab(views, QStringLiteral("banner-failed"));
        probe(views, failed, {{"update-now", {6, -10}, "#679cff"}});
    }

    void shell() {
        ViewHarness::Options options;
        options.signedIn = true;
        ViewHarness views(options);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-rail")), viewWaitMs);
        QImage wide = grab(views, QStringLiteral("shell-wide"));
        probe(views, wide,
              {{"nav-rail", {4, -60}, "#010309"},
               {"nav-rail", {87.5, 300}, "#010309"},
               {"section-kbs", {20, -20}, "#040b1a"},
               {"nav-kbs", {18, 20}, "#09152c"}});
        QVERIFY(itemShowsColour(views, wide, QStringLiteral("nav-kbs"), QColor("#679cff")));

        views.resize(800, 720);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("top-bar")), viewWaitMs);
        QImage narrow = grab(views, QStringLiteral("shell-narrow"));
        probe(views, narrow,
              {{"top-bar", {-100, 8}, "#010309"},
               {"top-bar", {-100, -0.5}, "#193365"},
               {"bottom-bar", {2, -4}, "#010309"},
               {"section-kbs", {20, -20}, "#040b1a"}});
    }

    void knowledgeBaseScreens() {
        ViewHarness::Options none = withScreenData();
        none.frame.makeBackend = [](QString email) { return std::make_unique<ScreenBackend>(email); };
        {
            ViewHarness views(none);
            QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-list-empty")), viewWaitMs);
            QImage empty = grab(views, QStringLiteral("kbs-wide-empty"));
            probe(views, empty, {{"kbs-detail-hint", {8, 8}, "#040b1a"}});
            QVERIFY(itemShowsColour(views, empty, QStringLiteral("kbs-detail-hint"), QColor("#9a9fa6")));
        }
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-peat")), viewWaitMs);
        grab(views, QStringLiteral("kbs-wide-tree"));
        views.click(QStringLiteral("node-row-peat"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-sphagnum")), viewWaitMs);
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
        views.click(QStringLiteral("node-row-sphagnum"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-scope")), viewWaitMs);
        QImage node = grab(views, QStringLiteral("kbs-wide-node"));
        probe(views, node, {{"kb-row-k2", {4, 4}, "#09152c"}, {"node-row-sphagnum", {4, 4}, "#09152c"}});

        views.resize(800, 720);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-row-k1")), viewWaitMs);
        grab(views, QStringLiteral("kbs-narrow-list"));
        views.click(QStringLiteral("kb-row-k2"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-page")), viewWaitMs);
        settle(views, "kbs-stack");
        grab(views, QStringLiteral("kbs-narrow-tree"));
        views.click(
            ViewHarness::findItem(views.find(QStringLiteral("kb-page")), QStringLiteral("node-row-feather")));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-page")), viewWaitMs);
        settle(views, "kbs-stack");
        grab(views, QStringLiteral("kbs-narrow-node-empty"));
    }

    void researchScreens() {
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-research")), viewWaitMs);
        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(screenBackendOf(views).research, viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-loading")), viewWaitMs);
        grab(views, QStringLiteral("research-loading"));
        auto *section = views.find(QStringLiteral("section-research"))->findChild<ResearchSectionModel *>();
        QVERIFY(section);
        section->setClock([] { return screenNow(); }, std::chrono::hours(1));
        screenBackendOf(views).research->deliver({});
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-empty")), viewWaitMs);
        grab(views, QStringLiteral("research-wide-empty"));

        screenBackendOf(views).research->deliver(researchStates());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-approval")), viewWaitMs);
        QImage list = grab(views, QStringLiteral("research-wide-waiting"));
        probe(views, list, {{"research-row-waiting", {4, 4}, "#09152c"}});
        views.click(QStringLiteral("research-row-approval"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-approve")), viewWaitMs);
        QImage detail = grab(views, QStringLiteral("research-wide-approval"));
        probe(views, detail,
              {{"research-row-approval", {4, 4}, "#09152c"}, {"research-approve", {6, -10}, "#679cff"}});
        QVERIFY(itemShowsColour(views, detail, QStringLiteral("research-detail-reason"), QColor("#fa6863")));
        views.click(QStringLiteral("research-row-stale"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("research-approve")), viewWaitMs);
        grab(views, QStringLiteral("research-wide-stale"));
        views.click(QStringLiteral("research-row-busy"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-detail-topic")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(showsText(views.view->contentItem(), QStringLiteral("about 2 min left")),
                                 viewWaitMs);
        grab(views, QStringLiteral("research-wide-progress"));
        views.click(QStringLiteral("research-row-orphan"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("plan-tree")), viewWaitMs);
        grab(views, QStringLiteral("research-wide-plan-orphan"));

        views.resize(800, 720);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-busy")), viewWaitMs);
        grab(views, QStringLiteral("research-narrow-list"));
        views.click(QStringLiteral("research-row-approval"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-page")), viewWaitMs);
        settle(views, "research-stack");
        grab(views, QStringLiteral("research-narrow-detail"));
    }

    void newResearchDialogScreens() {
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-research")), viewWaitMs);
        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(screenBackendOf(views).research, viewWaitMs);
        screenBackendOf(views).research->deliver({});
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-new")), viewWaitMs);
        views.click(QStringLiteral("research-new"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-runner")), viewWaitMs);
        grab(views, QStringLiteral("new-research-cloud"));
        views.click(QStringLiteral("new-research-start"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-error")), viewWaitMs);
        QImage error = grab(views, QStringLiteral("new-research-error"));
        QVERIFY(itemShowsColour(views, error, QStringLiteral("new-research-error"), QColor("#fa6863")));
        QQuickItem *kb = views.find(QStringLiteral("new-research-kb"));
        QVERIFY(QMetaObject::invokeMethod(kb, "activated", Q_ARG(int, 0)));
        views.click(QStringLiteral("runner-device"));
        views.click(QStringLiteral("mode-existing"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-agent")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-anchor")), viewWaitMs);
        grab(views, QStringLiteral("new-research-device"));
    }

    void knowledgeBasePromptAndEmptyTree() {
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-row-k1")), viewWaitMs);
        views.click(QStringLiteral("kb-new"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("text-prompt-field")), viewWaitMs);
        views.type(QStringLiteral("text-prompt-field"), QStringLiteral("Lichens of the coast"));
        restMouse(views);
        QImage prompt = grab(views, QStringLiteral("kbs-name-prompt"));
        probe(views, prompt, {{"text-prompt-create", {6, -10}, "#679cff"}});
        views.click(QStringLiteral("text-prompt-cancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("text-prompt-field")), viewWaitMs);

        views.click(QStringLiteral("kb-row-k1"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-tree-empty")), viewWaitMs);
        QImage empty = grab(views, QStringLiteral("kbs-wide-kb-empty"));
        QVERIFY(itemShowsColour(views, empty, QStringLiteral("kb-tree-empty"), QColor("#9a9fa6")));
    }

    // The error texts of the knowledge-base screens, each over what it replaces.
    void knowledgeBaseFailures() {
        const struct {
            const char *operation;
            const char *shown;
            const char *state;
        } failures[] = {{"listKbs", "kbs-error", "kbs-error"},
                        {"loadNodes", "kb-tree-error", "kbs-tree-error"}};
        for (const auto &failure : failures) {
            ViewHarness views(withScreenData([&failure](ScreenBackend &backend) {
                backend.failures.insert(QString::fromLatin1(failure.operation),
                                        QStringLiteral("The service could not be reached."));
            }));
            QTRY_VERIFY_WITH_TIMEOUT(views.shows(QString::fromLatin1(failure.shown)), viewWaitMs);
            QImage image = grab(views, QString::fromLatin1(failure.state));
            QVERIFY2(itemShowsColour(views, image, QString::fromLatin1(failure.shown), QColor("#fa6863")),
                     failure.shown);
        }
    }

    // Approve pressed: both buttons wait for the answer; a failed decision says so in a snack.
    void researchDecisionBusyAndFailed() {
        ViewHarness views(withScreenData());
        openResearch(views, researchStates());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-approval")), viewWaitMs);
        views.click(QStringLiteral("research-row-approval"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-approve")), viewWaitMs);
        screenBackendOf(views).holds.hold(QStringLiteral("decidePlan"));
        views.click(QStringLiteral("research-approve"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.find(QStringLiteral("research-approve"))->isEnabled(), viewWaitMs);
        restMouse(views);
        QImage busy = grab(views, QStringLiteral("research-deciding"));
        QVERIFY(!itemShowsColour(views, busy, QStringLiteral("research-approve"), QColor("#679cff")));

        screenBackendOf(views).failures.insert(QStringLiteral("decidePlan"),
                                               QStringLiteral("The plan was decided elsewhere."));
        screenBackendOf(views).holds.release(QStringLiteral("decidePlan"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("snack")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.find(QStringLiteral("research-approve"))->isEnabled(), viewWaitMs);
        QTest::qWait(300); // the snack's entrance
        grab(views, QStringLiteral("research-decide-failed"));
    }

    // Start pressed: every control waits; the dialog then closes into the "Research queued." snack.
    void newResearchBusyThenQueued() {
        ViewHarness views(withScreenData());
        openNewResearch(views);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-runner")), viewWaitMs);
        QVERIFY(chooseIn(views, "new-research-kb", 0));
        views.type(QStringLiteral("new-research-topic"), QStringLiteral("Mosses of Norway"));
        screenBackendOf(views).holds.hold(QStringLiteral("startResearch"));
        views.click(QStringLiteral("new-research-start"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.find(QStringLiteral("new-research-start"))->isEnabled(), viewWaitMs);
        restMouse(views);
        QImage busy = grab(views, QStringLiteral("new-research-busy"));
        QVERIFY(!itemShowsColour(views, busy, QStringLiteral("new-research-start"), QColor("#679cff")));

        screenBackendOf(views).holds.release(QStringLiteral("startResearch"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("snack")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("new-research-start")), viewWaitMs);
        QTest::qWait(300);
        grab(views, QStringLiteral("research-queued"));
    }

    // The dialog over other data: no desktop (no runner choice), no knowledge base, the list failing; then
    // the longest form, on a desktop agent with no desktop picked, whose error is its last line, below the
    // fold at 720 px.
    void newResearchDialogVariants() {
        const struct {
            std::function<void(ScreenBackend &)> change;
            const char *shown;
            const char *state;
        } variants[] = {
            {[](ScreenBackend &backend) { backend.devices.clear(); }, "new-research-kb",
             "new-research-no-runner"},
            {[](ScreenBackend &backend) { backend.kbs.clear(); }, "new-research-no-kbs",
             "new-research-no-kbs"},
            {[](ScreenBackend &backend) {
                 backend.failures.insert(QStringLiteral("listKbs"),
                                         QStringLiteral("The service answered HTTP 503."));
             },
             "new-research-kb-error", "new-research-kb-error"},
        };
        for (const auto &variant : variants) {
            ViewHarness views(withScreenData(variant.change));
            openNewResearch(views);
            QTRY_VERIFY_WITH_TIMEOUT(views.shows(QString::fromLatin1(variant.shown)), viewWaitMs);
            QTest::qWait(100);
            QVERIFY(!views.shows(QStringLiteral("new-research-runner")));
            QVERIFY(!scrollBarOn(views)); // a form that fits has no scroll bar
            grab(views, QString::fromLatin1(variant.state));
        }

        ViewHarness views(withScreenData());
        openNewResearch(views);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-runner")), viewWaitMs);
        QVERIFY(chooseIn(views, "new-research-kb", 0));
        views.click(QStringLiteral("mode-existing"));
        QTRY_VERIFY_WITH_TIMEOUT(
            views.find(QStringLiteral("new-research-anchor"))->property("count").toInt() > 0, viewWaitMs);
        QVERIFY(chooseIn(views, "new-research-anchor", 0));
        views.click(QStringLiteral("runner-device"));
        views.type(QStringLiteral("new-research-topic"), QStringLiteral("Mosses of Norway"));
        views.click(QStringLiteral("new-research-start"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-error")), viewWaitMs);
        // Once laid out, the form is taller than its view: the whole error line is scrolled into view, and
        // the scroll bar says there is more above.
        QQuickItem *form = views.find(QStringLiteral("new-research-form"));
        QTRY_VERIFY_WITH_TIMEOUT(form->property("contentHeight").toReal() > form->height() + 1 &&
                                     views.find(QStringLiteral("new-research-error"))->y() > 0,
                                 viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(wholeInView(views, "new-research-form", "new-research-error"), viewWaitMs);
        QVERIFY(wholeInView(views, "new-research-form", "new-research-quota"));
        QVERIFY(scrollBarOn(views));
        restMouse(views);
        QImage error = grab(views, QStringLiteral("new-research-device-error"));
        QVERIFY(itemShowsColour(views, error, QStringLiteral("new-research-error"), QColor("#fa6863")));
    }

    void emptyShellAndDeviceBar() {
        ViewHarness::Options options;
        options.signedIn = true;
        options.frame.capabilities =
            Capabilities::fromRows(parseJson(QByteArray("[{\"platform\":\"Desktop\"}]")));
        options.frame.deviceStartError = QStringLiteral("not signed in");
        ViewHarness views(options);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("empty-shell")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("device-error-bar")), viewWaitMs);
        QImage empty = grab(views, QStringLiteral("shell-empty"));
        probe(views, empty,
              {{"empty-shell", {8, 200}, "#040b1a"},
               {"device-error-bar", {2, 2}, "#fa6863"},
               {"device-error-bar", {-2, -2}, "#fa6863"}});
    }

    // --- agents ---

    void agentsStates() {
        Screens screens([](ScriptedBackend &backend) {
            backend.agents = {
                agentRow("{\"id\":\"a1\",\"kind\":\"local\",\"name\":\"Book "
                         "researcher\",\"device_id\":\"device-1\","
                         "\"config\":{\"folder\":\"C:\\\\Users\\\\ann\\\\Projects\\\\books\",\"agent\":"
                         "\"Researcher\"}}"),
                agentRow(
                    "{\"id\":\"a2\",\"kind\":\"local\",\"name\":\"Office helper\",\"device_id\":\"device-9\","
                    "\"config\":{\"folder\":\"D:\\\\work\",\"agent\":\"helper\"}}"),
                agentRow("{\"id\":\"a3\",\"kind\":\"url\",\"name\":\"Public "
                         "search\",\"config\":{\"url\":\"https://mcp.example.com/search\"}}"),
            };
        });
        screens.openSection("agents");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-row-2")), viewWaitMs);
        QImage list = grab(*screens.views, QStringLiteral("agents-list"));
        probe(*screens.views, list,
              {{"section-agents", {-20, -20}, "#040b1a"}, {"new-agent", {6, -10}, "#679cff"}});
        QVERIFY(itemShowsColour(*screens.views, list, QStringLiteral("agent-row-0"), QColor("#f8fafe")));

        screens.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-dialog")), viewWaitMs);
        *screens.check.answer = AgentNameCheck::failed(
            QStringLiteral("No agent named writr in this folder. Available: Researcher, Critic"));
        screens.type(QStringLiteral("agent-name-field"), QStringLiteral("Writer"));
        screens.type(QStringLiteral("agent-folder-field"), QStringLiteral("C:\\Users\\ann\\Projects\\books"));
        screens.type(QStringLiteral("agent-agent-name-field"), QStringLiteral("writr"));
        screens.click(QStringLiteral("agent-dialog-save"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-dialog-error")), viewWaitMs);
        QTest::mouseMove(screens.views->view.get(), QPoint(4, 4)); // Save drawn at rest, not hovered
        QImage dialog = grab(*screens.views, QStringLiteral("agents-dialog-local"));
        probe(*screens.views, dialog, {{"agent-dialog-save", {6, -10}, "#679cff"}});
        QVERIFY(
            itemShowsColour(*screens.views, dialog, QStringLiteral("agent-dialog-error"), QColor("#fa6863")));

        screens.click(QStringLiteral("agent-kind-url"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-url-field")), viewWaitMs);
        grab(*screens.views, QStringLiteral("agents-dialog-url"));
        QTest::keyClick(screens.views->view.get(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("agent-dialog")), viewWaitMs);

        screens.views->click(screens.inside(QStringLiteral("agent-row-1"), QStringLiteral("agent-delete")));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("delete-agent-confirm")), viewWaitMs);
        QImage confirm = grab(*screens.views, QStringLiteral("agents-delete"));
        probe(*screens.views, confirm, {{"delete-agent-confirm", {6, -10}, "#679cff"}});
    }

    void agentsEmptyAndUrlOnly() {
        ViewHarness::Options options;
        options.signedIn = true;
        options.frame.deviceStartError = QStringLiteral("offline");
        ViewHarness views(options);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-agents")), viewWaitMs);
        views.click(QStringLiteral("nav-agents"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("agents-empty")), viewWaitMs);
        grab(views, QStringLiteral("agents-empty"));
        views.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("agent-url-only-note")), viewWaitMs);
        QImage note = grab(views, QStringLiteral("agents-dialog-url-only"));
        QVERIFY(itemShowsColour(views, note, QStringLiteral("agent-url-only-note"), QColor("#9a9fa6")));
    }

    void agentsUrlError() {
        Screens screens;
        screens.openSection("agents");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agents-empty")), viewWaitMs);
        screens.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-kind-url")), viewWaitMs);
        screens.click(QStringLiteral("agent-kind-url"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-url-field")), viewWaitMs);
        screens.type(QStringLiteral("agent-name-field"), QStringLiteral("Public search"));
        screens.type(QStringLiteral("agent-url-field"), QStringLiteral("ftp://mcp.example.com/search"));
        screens.click(QStringLiteral("agent-dialog-save"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-dialog-error")), viewWaitMs);
        restMouse(*screens.views);
        QImage error = grab(*screens.views, QStringLiteral("agents-dialog-url-error"));
        QVERIFY(
            itemShowsColour(*screens.views, error, QStringLiteral("agent-dialog-error"), QColor("#fa6863")));
    }

    // --- devices ---

    void devicesEmpty() {
        Screens screens;
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("devices-empty")), viewWaitMs);
        QImage empty = grab(*screens.views, QStringLiteral("devices-empty"));
        QVERIFY(itemShowsColour(*screens.views, empty, QStringLiteral("devices-empty"), QColor("#9a9fa6")));
    }

    // On a phone: the send buttons wait while a command is sent; a desktop without a local agent has
    // nothing to run research with.
    void devicesSendingAndNoAgent() {
        Screens screens(
            [](ScriptedBackend &backend) {
                backend.devices = {deviceRow("{\"id\":\"device-1\",\"name\":\"STUDIO\",\"platform\":"
                                             "\"windows\",\"last_seen\":\"2025-03-05T09:07:00Z\"}")};
                backend.kbs = {kbRow("{\"id\":\"kb-1\",\"name\":\"Sea birds\"}")};
            },
            KbPlatform::mobile,
            Capabilities::fromRows(parseJson(QByteArray(
                "[{\"platform\":\"mobile\",\"capability\":\"research.local\",\"allowed\":true}]"))));
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-commands-buttons")), viewWaitMs);
        screens.backend->stream->deliver({});
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("commands-empty")), viewWaitMs);
        screens.backend->writes.closed = true;
        screens.click(QStringLiteral("send-ping"));
        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("send-ping"))->isEnabled(), viewWaitMs);
        for (const char *button : {"send-sync-agents", "send-run-research"})
            QVERIFY2(!screens.find(QString::fromLatin1(button))->isEnabled(), button);
        restMouse(*screens.views);
        QImage sending = grab(*screens.views, QStringLiteral("devices-phone-sending"));
        QVERIFY(!itemShowsColour(*screens.views, sending, QStringLiteral("send-ping"), QColor("#679cff")));
        screens.backend->writes.release();
        QTRY_VERIFY_WITH_TIMEOUT(screens.find(QStringLiteral("send-run-research"))->isEnabled(), viewWaitMs);

        screens.click(QStringLiteral("send-run-research"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("run-research-no-agent")), viewWaitMs);
        restMouse(*screens.views);
        grab(*screens.views, QStringLiteral("devices-run-research-no-agent"));
    }

    void devicesStates() {
        Screens screens([](ScriptedBackend &backend) {
            backend.devices = {
                deviceRow("{\"id\":\"device-2\",\"name\":\"OFFICE-PC\",\"platform\":\"windows\",\"last_"
                          "seen\":\"2025-03-04T17:30:00Z\"}"),
                deviceRow("{\"id\":\"device-1\",\"name\":\"STUDIO\",\"platform\":\"windows\",\"last_seen\":"
                          "\"2025-03-05T09:07:00Z\"}"),
                deviceRow("{\"id\":\"device-3\",\"name\":\"OLD-LAPTOP\",\"platform\":\"windows\"}"),
            };
        });
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-detail")), viewWaitMs);
        const QString longAnswer =
            QStringLiteral("The knowledge base now covers the migration routes of northern sea birds, with "
                           "sections on timing, distances and the weather that drives them. ")
                .repeated(4);
        screens.backend->stream->deliver({
            commandRow("{\"id\":\"c5\",\"device_id\":\"device-1\",\"kind\":\"ping\",\"status\":\"pending\","
                       "\"created_at\":\"2025-03-05T09:12:00Z\"}"),
            commandRow("{\"id\":\"c4\",\"device_id\":\"device-1\",\"kind\":\"run_research\",\"status\":"
                       "\"running\",\"created_at\":\"2025-03-05T09:10:00Z\"}"),
            commandRow(QByteArray("{\"id\":\"c3\",\"device_id\":\"device-1\",\"kind\":\"run_research\","
                                  "\"status\":\"done\",\"created_at\":\"2025-03-05T08:40:00Z\",\"result\":{"
                                  "\"exit_code\":0,\"output\":{\"result\":\"") +
                       longAnswer.toUtf8() + "\"}}}"),
            commandRow("{\"id\":\"c2\",\"device_id\":\"device-1\",\"kind\":\"sync_agents\",\"status\":"
                       "\"failed\",\"created_at\":\"2025-03-05T08:30:00Z\",\"result\":{\"error\":"
                       "\"permission denied for table agents\"}}"),
            commandRow("{\"id\":\"c1\",\"device_id\":\"device-1\",\"kind\":\"ping\",\"status\":\"done\","
                       "\"created_at\":\"2025-03-05T08:20:00Z\",\"result\":{\"pong\":true}}"),
        });
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("command-tile-4")), viewWaitMs);
        QImage wide = grab(*screens.views, QStringLiteral("devices-wide"));
        probe(*screens.views, wide,
              {{"device-row-1", {40, 6}, "#09152c"}, {"device-row-0", {40, 6}, "#040b1a"}});
        QVERIFY(itemShowsColour(*screens.views, wide, QStringLiteral("command-tile-1"), QColor("#679cff")));
        QVERIFY(itemShowsColour(*screens.views, wide, QStringLiteral("command-tile-3"), QColor("#fa6863")));
        QVERIFY(itemShowsColour(*screens.views, wide, QStringLiteral("command-tile-4"), QColor("#28bc5e")));

        screens.views->resize(800, 720);
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("devices-stack")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-row-2")), viewWaitMs);
        grab(*screens.views, QStringLiteral("devices-narrow-list"));
        screens.click(QStringLiteral("device-row-1"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-page")), viewWaitMs);
        screens.backend->stream->deliver({
            commandRow("{\"id\":\"c1\",\"device_id\":\"device-1\",\"kind\":\"ping\",\"status\":\"done\","
                       "\"created_at\":\"2025-03-05T08:20:00Z\",\"result\":{\"pong\":true}}"),
        });
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("command-tile-0")), viewWaitMs);
        QTest::qWait(400); // the push transition
        grab(*screens.views, QStringLiteral("devices-narrow-detail"));
    }

    void devicesOnAPhone() {
        Screens screens(
            [](ScriptedBackend &backend) {
                backend.devices = {deviceRow("{\"id\":\"device-1\",\"name\":\"STUDIO\",\"platform\":"
                                             "\"windows\",\"last_seen\":\"2025-03-05T09:07:00Z\"}")};
                backend.kbs = {kbRow("{\"id\":\"kb-1\",\"name\":\"Sea birds\"}"),
                               kbRow("{\"id\":\"kb-2\",\"name\":\"Ships\"}")};
                backend.agents = {agentRow("{\"id\":\"a-1\",\"kind\":\"local\",\"name\":\"Book "
                                           "researcher\",\"device_id\":\"device-1\",\"config\":{}}")};
            },
            KbPlatform::mobile,
            Capabilities::fromRows(parseJson(
                QByteArray("[{\"platform\":\"mobile\",\"capability\":\"research.local\",\"allowed\":true},{"
                           "\"platform\":\"mobile\",\"capability\":\"kb.read\",\"allowed\":true}]"))));
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-commands-buttons")), viewWaitMs);
        screens.backend->stream->deliver({});
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("commands-empty")), viewWaitMs);
        QImage phone = grab(*screens.views, QStringLiteral("devices-phone"));
        probe(*screens.views, phone, {{"send-ping", {6, -10}, "#679cff"}});

        screens.click(QStringLiteral("send-run-research"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("run-research-agent")), viewWaitMs);
        screens.click(QStringLiteral("run-research-send"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("run-research-error")), viewWaitMs);
        QImage dialog = grab(*screens.views, QStringLiteral("devices-run-research"));
        QVERIFY(
            itemShowsColour(*screens.views, dialog, QStringLiteral("run-research-error"), QColor("#fa6863")));
        screens.click(QStringLiteral("run-research-agent"));
        QTest::qWait(300);
        grab(*screens.views, QStringLiteral("devices-run-research-open"));
    }
};

QTEST_MAIN(TestScreens)
#include "tst_screens.moc"
