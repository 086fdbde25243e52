// A knowledge base of 100,000 nodes in the knowledge-base detail (wide layout, 1280 x 800), against the
// same rows shown by the same ListView and delegate over a prebuilt flat model, in the same run:
//   - first frame: from the node list arriving (the held loadNodes answer released) to the first frame
//     that shows the tree, against setting the prebuilt model of the same visible rows on a new view;
//   - expanding (and collapsing) a node with 10,000 children by a tap, to the frame that shows it,
//     against inserting (and removing) the same 10,000 prebuilt rows;
//   - scrolling the whole expanded tree (100,000 rows), frame by frame, as a scroll-bar drag from top to
//     bottom and as flicks at twenty places over it, against the prebuilt list scrolled the same way,
//     the two interleaved frame by frame; beside them the time of an unchanged frame, the floor that
//     the window's size and the software rasteriser set. Once in the wide detail, once with each list
//     alone in a window of its size. A frame over 16.7 ms misses the 60 Hz deadline: it counts as dropped.
// Also reports reading the REST answer of the nodes into records, which happens before the list arrives.
//
// The tree: 10 areas at the top level (open at first), 100 classes under each (closed), one class with
// 10,000 topics, the other 88,990 topics spread over the other classes; ids are UUIDs as the service
// writes them. Run it with the test services' X server (Mesa OpenGL) and the basic render loop (Xvfb has
// no vsync; the threaded loop would spin):
//   QSG_RENDER_LOOP=basic scripts/with-test-services build/bench/ui/bench_kbtree [--runs N]
#include "app/theme/apptheme.h"
#include "app/ui/appcontext.h"
#include "app/ui/kbs/kbtreemodel.h"
#include "frametiming.h"
#include "screenfakes.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int areaCount = 10;
constexpr int classesPerArea = 100;
constexpr int bigClassChildren = 10'000;
constexpr int nodeCount = 100'000;
constexpr int frameTimeoutMs = 10'000;
constexpr double frameBudgetMs = 1000.0 / 60;
constexpr int viewWidth = 1280;
constexpr int treeWidth = 512; // the tree's part of the wide detail: two fifths of 1280
constexpr int viewHeight = 800;
const QString kbId = QStringLiteral("kb-big");

QString uuid(int n) {
    return QStringLiteral("6f1c2a7e-%1-4%2-8%3-%4")
        .arg(n % 0x10000, 4, 16, QLatin1Char('0'))
        .arg(n % 0x1000, 3, 16, QLatin1Char('0'))
        .arg((n * 7) % 0x1000, 3, 16, QLatin1Char('0'))
        .arg(n, 12, 16, QLatin1Char('0'));
}

std::string words(std::mt19937 &random, int count) {
    static const char *const vocabulary[] = {"light",    "wave",   "lens",    "focus", "history",  "method",
                                             "analysis", "signal", "quantum", "field", "boundary", "model"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += vocabulary[random() % std::size(vocabulary)];
    }
    text[0] = char(std::toupper(text[0]));
    return text;
}

// The REST answer for the knowledge base, ord descending as the service delivers it.
QByteArray makeNodeRows() {
    std::mt19937 random(5);
    std::vector<kb::Json> rows;
    rows.reserve(nodeCount);
    const auto add = [&](int n, const std::optional<int> &parent, const char *type, int ord) {
        kb::Json row = kb::Json::object();
        row["id"] = uuid(n).toStdString();
        row["kb_id"] = "2c4e6a8b-2222-4000-8000-000000000002";
        row["parent_id"] = parent ? kb::Json(uuid(*parent).toStdString()) : kb::Json(nullptr);
        row["type"] = type;
        row["label"] = words(random, 3);
        row["scope"] = words(random, 6);
        row["status"] = "approved";
        row["sections"] = {{"Overview", words(random, 20)}, {"Details", words(random, 30)}};
        row["ord"] = ord;
        rows.push_back(std::move(row));
    };
    int next = 0;
    for (int a = 0; a < areaCount; ++a)
        add(next++, std::nullopt, "area", a);
    const int firstClass = next;
    for (int c = 0; c < areaCount * classesPerArea; ++c)
        add(next++, c / classesPerArea, "class", c == 0 ? -1 : c % classesPerArea);
    for (int t = 0; t < bigClassChildren; ++t)
        add(next++, firstClass, "topic", t);
    const int otherClasses = areaCount * classesPerArea - 1;
    for (int t = 0; next < nodeCount; ++t)
        add(next++, firstClass + 1 + t % otherClasses, "topic", int(random() % 50));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const kb::Json &a, const kb::Json &b) { return int(a["ord"]) > int(b["ord"]); });
    return kb::toJsonBytes(kb::Json(std::move(rows)));
}

// The reference: a flat list of rows with the tree's roles, built before it is shown.
class PlainRows : public QAbstractListModel {
public:
    struct Row {
        QString id;
        QString label;
        QString type;
        int depth;
        bool hasChildren;
        bool expanded;
    };

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(rows.size());
    }
    QVariant data(const QModelIndex &index, int role) const override {
        const Row &row = rows[std::size_t(index.row())];
        switch (role) {
        case kb::KbTreeModel::IdRole:
            return row.id;
        case kb::KbTreeModel::LabelRole:
            return row.label;
        case kb::KbTreeModel::TypeRole:
            return row.type;
        case kb::KbTreeModel::DepthRole:
            return row.depth;
        case kb::KbTreeModel::HasChildrenRole:
            return row.hasChildren;
        case kb::KbTreeModel::ExpandedRole:
            return row.expanded;
        default:
            return {};
        }
    }
    QHash<int, QByteArray> roleNames() const override { return kb::KbTreeModel().roleNames(); }

    void insert(int at, const std::vector<Row> &more) {
        beginInsertRows({}, at, at + int(more.size()) - 1);
        rows.insert(rows.begin() + at, more.begin(), more.end());
        endInsertRows();
        setExpanded(at - 1, true);
    }
    void remove(int at, int count) {
        beginRemoveRows({}, at, at + count - 1);
        rows.erase(rows.begin() + at, rows.begin() + at + count);
        endRemoveRows();
        setExpanded(at - 1, false);
    }

    void reset(std::vector<Row> all) {
        beginResetModel();
        rows = std::move(all);
        endResetModel();
    }

    std::vector<Row> rows;

private:
    void setExpanded(int row, bool expanded) {
        rows[std::size_t(row)].expanded = expanded;
        emit dataChanged(index(row), index(row), {kb::KbTreeModel::ExpandedRole});
    }
};

std::vector<PlainRows::Row> rowsOf(const kb::KbTreeModel &tree, int first = 0, int count = -1) {
    std::vector<PlainRows::Row> rows;
    const int end = count < 0 ? tree.rowCount() : first + count;
    rows.reserve(std::size_t(end - first));
    for (int r = first; r < end; ++r) {
        const QModelIndex at = tree.index(r);
        rows.push_back(
            {at.data(kb::KbTreeModel::IdRole).toString(), at.data(kb::KbTreeModel::LabelRole).toString(),
             at.data(kb::KbTreeModel::TypeRole).toString(), at.data(kb::KbTreeModel::DepthRole).toInt(),
             at.data(kb::KbTreeModel::HasChildrenRole).toBool(),
             at.data(kb::KbTreeModel::ExpandedRole).toBool()});
    }
    return rows;
}

// Runs the change and waits for the first frame after it at which `shown` holds; its time in
// milliseconds, or -1 when none came in time.
double timeToFrame(
    QQuickWindow &window, const std::function<void()> &change,
    const std::function<bool()> &shown = [] { return true; }) {
    QElapsedTimer clock;
    return kb::bench::timeToFrame(
        window, clock, frameTimeoutMs,
        [&] {
            change();
            window.requestUpdate();
        },
        shown);
}

struct Figures {
    std::vector<double> values;
    int failed = 0;
    void add(double ms) {
        if (ms < 0)
            ++failed;
        else
            values.push_back(ms);
    }
    double at(double fraction) const {
        if (values.empty())
            return -1;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::size_t(fraction * double(sorted.size() - 1) + 0.5)];
    }
    double median() const { return at(0.5); }
    int over(double budget) const {
        return int(std::count_if(values.begin(), values.end(), [budget](double v) { return v > budget; }));
    }
};

void printTimes(const char *what, const Figures &ours, const Figures &plain, const char *goal) {
    std::printf("%-44s tree p50 %8.2f ms (max %8.2f)   plain ListView p50 %8.2f ms (max %8.2f)   ratio %5.2f "
                "  %s%s\n",
                what, ours.median(), ours.at(1), plain.median(), plain.at(1),
                plain.median() > 0 ? ours.median() / plain.median() : 0, goal,
                ours.failed + plain.failed ? "   (frames missing!)" : "");
}

void printScroll(const char *what, const Figures &ours, const Figures &plain) {
    const auto line = [](const char *who, const Figures &f) {
        std::printf(
            "    %-15s p50 %6.2f  p90 %6.2f  p99 %6.2f  max %7.2f ms   dropped %d of %zu (%.1f %%)%s\n", who,
            f.median(), f.at(0.9), f.at(0.99), f.at(1), f.over(frameBudgetMs), f.values.size(),
            f.values.empty() ? 0.0 : 100.0 * f.over(frameBudgetMs) / double(f.values.size()),
            f.failed ? "   (frames missing!)" : "");
    };
    std::printf("%s\n", what);
    line("tree", ours);
    line("plain ListView", plain);
    std::printf("    ratio of p50 %.2f, of p99 %.2f\n",
                plain.median() > 0 ? ours.median() / plain.median() : 0,
                plain.at(0.99) > 0 ? ours.at(0.99) / plain.at(0.99) : 0);
}

class Bench {
public:
    Bench() {
        for (QQuickView *view : {&_treeView, &_plainView}) {
            kb::addViewImportPath(view->engine());
            view->setColor(QColor(0x04, 0x0B, 0x1A));
            view->setResizeMode(QQuickView::SizeRootObjectToView);
            const QUrl url(QStringLiteral("qrc:/bench-host.qml"));
            auto *host = new QQmlComponent(view->engine(), view);
            host->setData("import QtQuick\nItem {}\n", url);
            view->setContent(url, host, host->create());
        }
        // Windows of the same size: the software rasteriser's cost of a frame grows with the window.
        _treeView.resize(viewWidth, viewHeight);
        _plainView.resize(viewWidth, viewHeight);
        _treeView.setPosition(0, 0);
        _plainView.setPosition(0, viewHeight + 20);
        _treeComponent = new QQmlComponent(_treeView.engine(), &_treeView);
        _treeComponent->setData("import Tomevane.Ui\nKbDetail { wide: true }\n",
                                QUrl(QStringLiteral("qrc:/bench-kb.qml")));
        _plainComponent = new QQmlComponent(_plainView.engine(), &_plainView);
        _plainComponent->setData("import Tomevane.Ui\nKbTreeView {}\n",
                                 QUrl(QStringLiteral("qrc:/bench-plain.qml")));
    }

    bool run(int runs) {
        _treeView.show();
        _plainView.show();
        if (!QTest::qWaitForWindowExposed(&_treeView) || !QTest::qWaitForWindowExposed(&_plainView))
            return fail("the windows were not shown");

        const QByteArray text = makeNodeRows();
        Figures reading;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            const QList<kb::KbNode> nodes = kb::readRows<kb::KbNode>(std::string_view(text));
            reading.add(double(clock.nsecsElapsed()) / 1e6);
            _backend.nodes.insert(kbId, nodes);
        }
        std::printf("%d nodes (%.1f MB of rows), %d runs; frame budget %.1f ms\n\n", nodeCount,
                    double(text.size()) / 1e6, runs, frameBudgetMs);
        std::printf("%-44s p50 %8.2f ms (not part of the first frame below)\n",
                    "REST answer read into records", reading.median());

        Figures firstTree, firstPlain;
        for (int run = 0; run <= runs; ++run) {
            const double tree = firstTreeFrame();
            if (_plain.rows.empty() && _tree)
                _plain.rows = rowsOf(*_tree);
            const double plain = firstPlainFrame();
            if (run > 0) { // the first round warms the QML engine's caches
                firstTree.add(tree);
                firstPlain.add(plain);
            }
        }
        printTimes("node list arriving -> first frame", firstTree, firstPlain, "(goal <= 200 ms)");
        if (!openTree() || !openPlain())
            return false;

        Figures expandTree, expandPlain, collapseTree, collapsePlain;
        const int bigRow = 1; // the first class of the first area (ord -1)
        const std::vector<PlainRows::Row> bigChildren = [&] {
            tap(bigRow);
            std::vector<PlainRows::Row> rows = rowsOf(*_tree, bigRow + 1, bigClassChildren);
            tap(bigRow);
            return rows;
        }();
        const int closedCount = _tree->rowCount();
        for (int run = 0; run <= runs; ++run) {
            const double treeOpen = timeToFrame(
                _treeView, [&] { tap(bigRow); },
                [&] { return treeCount() == closedCount + bigClassChildren; });
            const double plainOpen = timeToFrame(
                _plainView, [&] { _plain.insert(bigRow + 1, bigChildren); },
                [&] { return plainCount() == closedCount + bigClassChildren; });
            const double treeClose = timeToFrame(
                _treeView, [&] { tap(bigRow); }, [&] { return treeCount() == closedCount; });
            const double plainClose = timeToFrame(
                _plainView, [&] { _plain.remove(bigRow + 1, bigClassChildren); },
                [&] { return plainCount() == closedCount; });
            if (run > 0) {
                expandTree.add(treeOpen);
                expandPlain.add(plainOpen);
                collapseTree.add(treeClose);
                collapsePlain.add(plainClose);
            }
        }
        printTimes("expand a node of 10,000 children -> frame", expandTree, expandPlain, "(goal <= 50 ms)");
        printTimes("collapse it again -> frame", collapseTree, collapsePlain, "");

        // The whole tree open: every closed node, from the last row up, so rows above stay where they are.
        for (int row = _tree->rowCount() - 1; row >= 0; --row) {
            if (_tree->hasChildren(row) && !_tree->index(row).data(kb::KbTreeModel::ExpandedRole).toBool())
                _tree->toggle(row);
        }
        if (_tree->rowCount() != nodeCount)
            return fail("the expanded tree does not show every node");
        _plain.reset(rowsOf(*_tree));
        QTest::qWait(200);

        std::printf("\nscrolling the expanded tree in the wide detail (%d x %d)\n", viewWidth, viewHeight);
        scrollBoth(_treeView, _treeRoot->findChild<QQuickItem *>(QStringLiteral("kb-tree")), _plainView,
                   _plainRoot);

        // The same at the list's own size, so that the window's share of a frame is smaller.
        QQuickView treeAlone, plainAlone;
        QQuickItem *treeList = showAlone(treeAlone, QStringLiteral("rows"), _tree, 0);
        QQuickItem *plainList = showAlone(plainAlone, QStringLiteral("model"), &_plain, treeWidth + 20);
        if (!treeList || !plainList)
            return fail("the lists could not be shown on their own");
        std::printf("\nscrolling the same lists, each alone in a window of its size (%d x %d)\n", treeWidth,
                    viewHeight);
        scrollBoth(treeAlone, treeList, plainAlone, plainList);
        std::printf("(goal: 60 frames per second, a frame within %.1f ms)\n", frameBudgetMs);
        return true;
    }

private:
    // A list in a window of its own: KbTreeView with the given property set to the model.
    QQuickItem *showAlone(QQuickView &view, const QString &property, QObject *model, int x) {
        kb::addViewImportPath(view.engine());
        view.setColor(QColor(0x04, 0x0B, 0x1A));
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        const QUrl url(QStringLiteral("qrc:/bench-alone.qml"));
        auto *component = new QQmlComponent(view.engine(), &view);
        component->setData("import Tomevane.Ui\nKbTreeView {}\n", url);
        QObject *root = component->create();
        if (!root) {
            fail(qPrintable(component->errorString()));
            return nullptr;
        }
        root->setProperty(property.toLatin1().constData(), QVariant::fromValue(model));
        view.setContent(url, component, root);
        view.resize(treeWidth, viewHeight);
        view.setPosition(x, 0);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            return nullptr;
        QTest::qWait(200);
        return qobject_cast<QQuickItem *>(root);
    }

    // Unchanged frames, a sweep through the whole list and flicks at twenty places over it, the two
    // windows interleaved frame by frame.
    void scrollBoth(QQuickWindow &treeWindow, QQuickItem *treeList, QQuickWindow &plainWindow,
                    QQuickItem *plainList) {
        const auto scroll = [&](int frames, double from, double step, Figures &ours, Figures &plain) {
            for (QQuickItem *list : {treeList, plainList})
                list->setProperty("contentY", from);
            QTest::qWait(100);
            for (int frame = 1; frame <= frames; ++frame) {
                const double y = from + step * frame;
                ours.add(timeToFrame(treeWindow, [&] { treeList->setProperty("contentY", y); }));
                plain.add(timeToFrame(plainWindow, [&] { plainList->setProperty("contentY", y); }));
            }
        };
        const double end = treeList->property("contentHeight").toDouble() - treeList->height();
        Figures idleTree, idlePlain, sweepTree, sweepPlain, flickTree, flickPlain;
        for (int frame = 0; frame < 300; ++frame) {
            idleTree.add(timeToFrame(treeWindow, [&] { treeWindow.update(); }));
            idlePlain.add(timeToFrame(plainWindow, [&] { plainWindow.update(); }));
        }
        const int sweepFrames = 1500;
        scroll(sweepFrames, 0, end / sweepFrames, sweepTree, sweepPlain);
        // A flick's pace (40 px a frame, 2,400 px a second) at twenty places spread over the whole tree.
        for (int place = 0; place < 20; ++place)
            scroll(60, end * place / 20, 40, flickTree, flickPlain);
        printScroll("  an unchanged frame (the floor: clear, draw and present the window)", idleTree,
                    idlePlain);
        printScroll("  drag the scroll bar through all 100,000 rows in 1,500 frames (~67 rows a frame)",
                    sweepTree, sweepPlain);
        printScroll("  flick at 40 px a frame, 60 frames at each of 20 places over the whole tree", flickTree,
                    flickPlain);
    }

    bool fail(const char *why) {
        std::fprintf(stderr, "%s\n", why);
        return false;
    }

    int treeCount() const { return _treeList ? _treeList->property("count").toInt() : -1; }
    int plainCount() const { return _plainRoot ? _plainRoot->property("count").toInt() : -1; }

    void tap(int row) { QMetaObject::invokeMethod(_detail, "tap", Q_ARG(int, row)); }

    void closeTree() {
        delete _treeRoot;
        _treeRoot = nullptr;
        _treeList = nullptr;
        _detail = nullptr;
        _tree = nullptr;
    }

    // A new detail whose node request is held; true once it shows its spinner.
    bool makeTree() {
        closeTree();
        _backend.holds.hold(QStringLiteral("loadNodes"));
        QObject *made = _treeComponent->createWithInitialProperties(
            {{QStringLiteral("backend"), QVariant::fromValue(static_cast<kb::KbBackend *>(&_backend))},
             {QStringLiteral("kbId"), kbId}});
        _treeRoot = qobject_cast<QQuickItem *>(made);
        if (!_treeRoot)
            return fail(qPrintable(_treeComponent->errorString()));
        _treeRoot->setParentItem(_treeView.rootObject());
        _treeRoot->setSize(QSizeF(_treeView.width(), _treeView.height()));
        _detail = _treeRoot->findChild<kb::KbDetailModel *>();
        _tree = _detail ? _detail->tree() : nullptr;
        _treeList = _treeRoot->findChild<QQuickItem *>(QStringLiteral("kb-tree"));
        if (!_tree || !_treeList)
            return fail("the detail has no tree");
        QTest::qWait(50);
        return true;
    }

    double firstTreeFrame() {
        if (!makeTree())
            return -1;
        return timeToFrame(
            _treeView, [&] { _backend.holds.release(QStringLiteral("loadNodes")); },
            [&] { return _treeList->isVisible() && treeCount() > 0; });
    }

    bool openTree() {
        if (!makeTree())
            return false;
        _backend.holds.release(QStringLiteral("loadNodes"));
        return QTest::qWaitFor([&] { return treeCount() > 0; }, frameTimeoutMs) ||
               fail("the tree did not load");
    }

    // A new plain view, then its prebuilt model of the tree's first rows.
    double firstPlainFrame() {
        if (!openPlain(false))
            return -1;
        return timeToFrame(
            _plainView,
            [&] { _plainRoot->setProperty("model", QVariant::fromValue(static_cast<QObject *>(&_plain))); },
            [&] { return plainCount() > 0; });
    }

    bool openPlain(bool withModel = true) {
        delete _plainRoot;
        _plainRoot = nullptr;
        _plainRoot = qobject_cast<QQuickItem *>(_plainComponent->create());
        if (!_plainRoot)
            return fail(qPrintable(_plainComponent->errorString()));
        _plainRoot->setParentItem(_plainView.rootObject());
        _plainRoot->setSize(QSizeF(treeWidth, _plainView.height()));
        QTest::qWait(50);
        if (withModel) {
            _plainRoot->setProperty("model", QVariant::fromValue(static_cast<QObject *>(&_plain)));
            return QTest::qWaitFor([&] { return plainCount() > 0; }, frameTimeoutMs) || fail("no plain rows");
        }
        return true;
    }

public:
    ~Bench() {
        // Before the views and their engines: bindings of a root still alive would run without them.
        closeTree();
        delete _plainRoot;
    }

private:
    kb::test::ScreenBackend _backend{QStringLiteral("bench@example.com")};
    QQuickView _treeView;
    QQuickView _plainView;
    QQmlComponent *_treeComponent = nullptr;
    QQmlComponent *_plainComponent = nullptr;
    QQuickItem *_treeRoot = nullptr;
    QQuickItem *_treeList = nullptr;
    kb::KbDetailModel *_detail = nullptr;
    kb::KbTreeModel *_tree = nullptr;
    QQuickItem *_plainRoot = nullptr;
    PlainRows _plain;
};

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP"))
        qputenv("QSG_RENDER_LOOP", "basic");
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures and warnings in the order they happen
    QGuiApplication app(argc, argv);
    kb::theme::useBasicStyle();
    kb::theme::registerFonts();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    int runs = 9;
    const QStringList arguments = app.arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--runs")); at > 0 && at + 1 < arguments.size())
        runs = std::max(1, arguments[at + 1].toInt());
    Bench bench;
    return bench.run(runs) ? 0 : 1;
}
