// The file-manager helpers against the in-process File Provider system and the desktop's
// file manager and notification server on a private bus.
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "shell/FinderHelpers.h"
#include "fileprovider/InProcessSystem.h"
#include "shell/Notify.h"
#include "tests/app/shell/ShellTestSupport.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace vt;
using namespace vt::test;

namespace {

// Creates the parent folders, which opening a QFile does not do, and replaces an existing file's
// content. A failed check returns from this helper alone: the test that called it is marked as
// failed but goes on.
void writeFile(const QString &path, const QByteArray &bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Every entry under `root` (links included, none followed) and whether any file holds `bytes`.
struct Tree {
    // Paths relative to the root, sorted, so that listings of different folders can be compared.
    // links repeats those of the entries that are links.
    QStringList entries;
    QStringList links;
    bool holds = false;
};
Tree readTree(const QString &root, const QByteArray &bytes)
{
    Tree tree;
    // Hidden brings in dot files and System the FIFOs and dangling links, which a plain listing
    // leaves out. Subdirectories without FollowSymlinks lists a link to a folder but does not
    // enter it.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        tree.entries << QDir(root).relativeFilePath(path);
        // Opening a link would read its target. Skipping it here makes holds tell of bytes that
        // were really copied: a tree with a mere link to the private file still gives false, which
        // dropTellsWhatWasLeftOut needs because its drive contains such links from the start.
        if (info.isSymLink()) {
            tree.links << QDir(root).relativeFilePath(path);
            continue;
        }
        QFile f(path);
        // isFile() has to come before the open: opening a FIFO that nobody writes to would block
        // the test.
        if (info.isFile() && f.open(QIODevice::ReadOnly) && f.readAll().contains(bytes))
            tree.holds = true;
    }
    // QDirIterator promises no order, and the expected lists rely on this one, where capitals sort
    // before small letters: "Projects/Website" comes before "Projects/brief.txt".
    tree.entries.sort();
    return tree;
}

const QByteArray secret = "private bytes of a file outside the drop";

// A folder "Projects" with a file, a link to a private file outside it, a link to a folder
// outside it, a dangling link, a FIFO and a subfolder "Website"; the private files under
// `outside`.
void makeProjects(const QString &at, const QString &outside)
{
    // Both private files hold the same bytes, so one search finds a copy made through either link.
    // A second call with the same `outside` and another `at` works too, as these files are then
    // just rewritten with the same content.
    writeFile(outside + QStringLiteral("/private.txt"), secret);
    writeFile(outside + QStringLiteral("/keys/id"), secret);
    writeFile(at + QStringLiteral("/Projects/brief.txt"), "brief");
    writeFile(at + QStringLiteral("/Projects/Website/index.html"), "index");
    QVERIFY(QFile::link(outside + QStringLiteral("/private.txt"), at + QStringLiteral("/Projects/notes.txt")));
    QVERIFY(QFile::link(outside + QStringLiteral("/keys"), at + QStringLiteral("/Projects/Website/keys")));
    QVERIFY(QFile::link(QStringLiteral("gone"), at + QStringLiteral("/Projects/dangling")));
    // Reading a FIFO like a file would wait for a writer that never comes. It represents the
    // special files that a copy has to leave out.
    QCOMPARE(::mkfifo(QFile::encodeName(at + QStringLiteral("/Projects/pipe")).constData(), 0600), 0);
}

} // namespace

// The bus services live for the whole run, while init gives each test row a new InProcessSystem,
// empty id tables and cleared records of calls. The helpers are given neither the system nor the
// delegate as an argument; init registers both through fp::setDomainService and
// ShellDelegate::setShared. The folders below m_dir last from row to row, so a test that needs an
// empty drive has to clear it.
class ShellFinderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DesktopServices> m_services;
    QTemporaryDir m_dir;
    std::shared_ptr<fp::InProcessSystem> m_system;
    // Its address is registered as the shared ShellDelegate. init resets the recorded requests by
    // assigning a fresh value, which keeps that address.
    RecordingDelegate m_delegate;
    OpenedUrls m_opened;
    // Folder of each domain's root; items under it by id.
    QHash<QString, QString> m_roots;
    // With "org1" at drives/org1 and "item-7" mapped to "Reports/q3 plan.pdf", the resolver set in
    // init answers drives/org1/Reports/q3 plan.pdf. Item ids are not kept apart by domain.
    QHash<QString, QString> m_items;

    void addDomain(const QString &id)
    {
        bool done = false;
        m_system->addDomain(fp::Domain(id, id), [&](fp::OptionalError) { done = true; });
        QTRY_VERIFY(done);
        m_roots.insert(id, m_dir.filePath(QStringLiteral("drives/") + id));
        QDir().mkpath(m_roots.value(id));
    }

private slots:
    void initTestCase()
    {
        m_services = std::make_unique<DesktopServices>(DesktopServices::notificationServer | DesktopServices::fileManager);
        QVERIFY2(m_services->isConnected(), "no private session bus");
        QVERIFY(m_dir.isValid());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "open");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void init()
    {
        m_system = std::make_shared<fp::InProcessSystem>(m_dir.filePath(QStringLiteral("system-") + QString::fromLatin1(QTest::currentTestFunction())));
        // Plays the part of the mounted drive. The root container answers with the domain's
        // folder, an id in m_items with the path below it, and any other id with noSuchItem, the
        // case behind the "not in Finder yet" messages. Each branch calls the completion exactly
        // once. The tables are read at the time of the call, so a test can fill them after init.
        m_system->setUserVisibleURLResolver([this](const QString &domainId, const fp::ItemIdentifier &item, fp::URLHandler completion) {
            const QString root = m_roots.value(domainId);
            if (item == fp::ItemIdentifier::rootContainer())
                return completion(QUrl::fromLocalFile(root), std::nullopt);
            if (m_items.contains(item.rawValue()))
                return completion(QUrl::fromLocalFile(root + QLatin1Char('/') + m_items.value(item.rawValue())), std::nullopt);
            completion(std::nullopt, fp::Error(fp::ErrorCode::noSuchItem));
        });
        fp::setDomainService(m_system);
        m_roots.clear();
        m_items.clear();
        m_services->clear();
        m_opened.urls.clear();
        m_delegate = RecordingDelegate();
        ShellDelegate::setShared(&m_delegate);
    }

    void cleanup()
    {
        fp::setDomainService(nullptr);
        // Alerts left over from a failed test are closed here, because later tests expect exactly
        // one visible alert or none.
        for (QMessageBox *box : visibleAlerts())
            box->reject();
    }

    void copyItemsChoosesFreeNames_data()
    {
        // The number goes in before the last extension, starts at 2 and rises until a name is
        // free: with "report.pdf" and "report 2.pdf" taken, the copy becomes "report 3.pdf".
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free name") << QStringList() << QStringLiteral("report.pdf") << QStringLiteral("report.pdf");
        QTest::newRow("two taken") << QStringList{QStringLiteral("report.pdf"), QStringLiteral("report 2.pdf")} << QStringLiteral("report.pdf")
                                   << QStringLiteral("report 3.pdf");
        QTest::newRow("no extension") << QStringList{QStringLiteral("notes")} << QStringLiteral("notes") << QStringLiteral("notes 2");
        // Only what follows the last dot counts as the extension, so the number lands between
        // "tar" and "gz".
        QTest::newRow("two extensions") << QStringList{QStringLiteral("archive.tar.gz")} << QStringLiteral("archive.tar.gz")
                                        << QStringLiteral("archive.tar 2.gz");
        // A leading dot starts a name, not an extension; otherwise the result would be "
        // 2.profile".
        QTest::newRow("hidden file") << QStringList{QStringLiteral(".profile")} << QStringLiteral(".profile") << QStringLiteral(".profile 2");
        // The trailing slash marks a source that the test makes as a folder. The name counts as
        // taken even though it belongs to a file and not to another folder.
        QTest::newRow("folder taken by a file") << QStringList{QStringLiteral("photos")} << QStringLiteral("photos/") << QStringLiteral("photos 2");
    }

    void copyItemsChoosesFreeNames()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        QTemporaryDir target, sources;
        for (const QString &name : existing)
            writeFile(target.filePath(name), "old");
        const bool folder = source.endsWith(QLatin1Char('/'));
        const QString name = folder ? source.chopped(1) : source;
        if (folder) {
            // Two files, one of them hidden and a level deeper, show that the whole folder is
            // copied. It still counts as one copied item.
            writeFile(sources.filePath(name + QStringLiteral("/a.txt")), "A");
            writeFile(sources.filePath(name + QStringLiteral("/sub/.b")), "B");
        } else {
            writeFile(sources.filePath(name), "new");
        }
        QCOMPARE(copyItems({QUrl::fromLocalFile(sources.filePath(name))}, QUrl::fromLocalFile(target.path())).copied, 1);
        if (folder) {
            QFile a(target.filePath(expected + QStringLiteral("/a.txt"))), b(target.filePath(expected + QStringLiteral("/sub/.b")));
            QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
            QCOMPARE(a.readAll() + b.readAll(), QByteArray("AB"));
        } else {
            QFile f(target.filePath(expected));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("new"));
        }
        // Names that were taken must keep their old content, so a copy that overwrote the file and
        // also made the numbered one would fail here.
        for (const QString &name : existing) {
            QFile old(target.filePath(name));
            QVERIFY(old.open(QIODevice::ReadOnly));
            QCOMPARE(old.readAll(), QByteArray("old"));
        }
    }

    // Links are copied as nothing: neither their targets' bytes nor the links themselves reach
    // the drive, and the result names each one left out.
    void copyItemsFollowsNoLink()
    {
        QTemporaryDir sources, outside, target;
        makeProjects(sources.path(), outside.path());
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("private.txt")), sources.filePath(QStringLiteral("top-link.txt"))));
        const CopyResult result = copyItems({QUrl::fromLocalFile(sources.filePath(QStringLiteral("Projects"))),
                                             QUrl::fromLocalFile(sources.filePath(QStringLiteral("top-link.txt")))},
                                            QUrl::fromLocalFile(target.path()));
        const Tree tree = readTree(target.path(), secret);
        QVERIFY(!tree.holds);
        QVERIFY(tree.links.isEmpty());
        // brief.txt and index.html are the two regular files of the fixture. An empty file or
        // folder made in place of a link or the FIFO would show up as a further entry.
        QCOMPARE(tree.entries, (QStringList{"Projects", "Projects/Website", "Projects/Website/index.html", "Projects/brief.txt"}));
        // Projects counts as copied although four of its entries were left out; the link dropped
        // on its own does not count.
        QCOMPARE(result.copied, 1);
        // Sorted because the order of the skipped paths is not part of this check. They begin with
        // the dropped item's own name, so an entry deep inside reads "Projects/Website/keys".
        QStringList skipped = result.skipped;
        skipped.sort();
        QCOMPARE(skipped, (QStringList{"Projects/Website/keys", "Projects/dangling", "Projects/notes.txt", "Projects/pipe", "top-link.txt"}));
        QVERIFY(result.refused.isEmpty());
    }

    // A folder dropped on itself or on a folder inside it is refused before anything is made.
    void copyItemsRefusesAFolderIntoItself_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("its own subfolder") << QStringLiteral("Projects/Website");
        QTest::newRow("itself") << QStringLiteral("Projects");
        // shortcut links to Projects, so this target is Projects/Website under another path.
        // Comparing the path texts would not notice that; the refusal has to rest on where the
        // target really is.
        QTest::newRow("through a link to it") << QStringLiteral("shortcut/Website");
    }
    void copyItemsRefusesAFolderIntoItself()
    {
        QFETCH(QString, target);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("Projects/brief.txt")), "brief");
        writeFile(dir.filePath(QStringLiteral("Projects/Website/index.html")), "index");
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("Projects")), dir.filePath(QStringLiteral("shortcut"))));
        const Tree before = readTree(dir.filePath(QStringLiteral("Projects")), "-");
        const CopyResult result = copyItems({QUrl::fromLocalFile(dir.filePath(QStringLiteral("Projects")))},
                                            QUrl::fromLocalFile(dir.filePath(target)));
        QCOMPARE(result.copied, 0);
        QCOMPARE(result.refused, QStringList{"Projects"});
        QCOMPARE(readTree(dir.filePath(QStringLiteral("Projects")), "-").entries, before.entries);
        // Nothing may appear beside the folder either, such as a "Projects 2".
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"Projects", "shortcut"}));
    }

    // Through the drop: the notice tells what stayed out, and nothing private reaches the drive.
    void dropTellsWhatWasLeftOut_data()
    {
        QTest::addColumn<QString>("dropped");  // below the drive's root, or "outside/..." for a folder outside it
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        // Four entries of the fixture stay out: keys, dangling, notes.txt and pipe. The notice
        // names the first three in sorted order and sums up the rest, 4 - 3 = 1, as "and 1 more".
        QTest::newRow("folder with links") << QStringLiteral("outside/Projects") << QStringLiteral("1 item added to the drive")
                                           << QStringLiteral("It uploads in the background. You can keep working. Links and special files "
                                                             "are not copied: Projects/Website/keys, Projects/dangling, Projects/notes.txt "
                                                             "and 1 more.");
        QTest::newRow("folder onto its subfolder") << QStringLiteral("Projects") << QStringLiteral("Some items were not added")
                                                   << QStringLiteral("0 of 1 were copied into the drive. Try the others again. "
                                                                     "A folder cannot be copied into itself: Projects.");
    }
    void dropTellsWhatWasLeftOut()
    {
        QFETCH(QString, dropped);
        QFETCH(QString, title);
        QFETCH(QString, body);
        addDomain(QStringLiteral("org1"));
        const QString root = m_roots.value(QStringLiteral("org1"));
        // addDomain uses the same folder for the same id, so what earlier rows put there has to
        // go. Otherwise makeProjects would fail, as QFile::link does not replace an existing file,
        // and old copies would blur the listings.
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        QTemporaryDir outside, from;
        makeProjects(root, outside.path());
        makeProjects(from.path(), outside.path());
        m_items.insert(QStringLiteral("website"), QStringLiteral("Projects/Website"));
        const Tree before = readTree(root, secret);
        // "outside/" has 8 characters, so mid(8) leaves "Projects", looked up in `from`. Without
        // the prefix the path is taken below the drive's root, which makes the dropped folder the
        // parent of the target.
        const QString source = dropped.startsWith(QStringLiteral("outside/")) ? from.filePath(dropped.mid(8)) : root + QLatin1Char('/') + dropped;
        auto task = dropFiles({QUrl::fromLocalFile(source)}, QStringLiteral("org1"), QStringLiteral("website"));
        QTRY_VERIFY(finished(task));
        QTRY_COMPARE(m_services->notifications().size(), 1);
        QCOMPARE(m_services->notifications().first().summary, title);
        QCOMPARE(m_services->notifications().first().body, body);
        const Tree after = readTree(root, secret);
        QVERIFY(!after.holds);
        QCOMPARE(after.links, before.links); // only the fixture's own
        // The refused drop leaves the tree as it was. The other one lands inside the target
        // folder, so the dropped Projects becomes Projects/Website/Projects.
        if (dropped == QStringLiteral("Projects"))
            QCOMPARE(after.entries, before.entries);
        else
            QVERIFY(after.entries.contains(QStringLiteral("Projects/Website/Projects/brief.txt")));
    }

    void dropFilesTellsHowManyArrived_data()
    {
        QTest::addColumn<QStringList>("sources"); // "-" prefix: does not exist
        QTest::addColumn<bool>("folderKnown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("identifier");
        const QString uploads = QStringLiteral("It uploads in the background. You can keep working.");
        QTest::newRow("one") << QStringList{QStringLiteral("a.txt")} << true << QStringLiteral("1 item added to the drive") << uploads
                             << QStringLiteral("drop-done");
        QTest::newRow("two") << QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")} << true
                             << QStringLiteral("2 items added to the drive") << uploads << QStringLiteral("drop-done");
        // The missing file stands in the middle, so the count of 2 shows that one failure does not
        // stop the files after it.
        QTest::newRow("one of three fails") << QStringList{QStringLiteral("a.txt"), QStringLiteral("-gone.txt"), QStringLiteral("c.txt")} << true
                                            << QStringLiteral("Some items were not added")
                                            << QStringLiteral("2 of 3 were copied into the drive. Try the others again.") << QStringLiteral("drop-done");
        // The id is left out of m_items here, so the folder's URL cannot be resolved. Nothing is
        // copied, and the notice goes out under an identifier of its own.
        QTest::newRow("folder not known yet") << QStringList{QStringLiteral("a.txt")} << false << QStringLiteral("Could not add the files")
                                              << QStringLiteral("This folder is not in Finder yet. Try again in a moment.") << QStringLiteral("drop-failed");
    }

    void dropFilesTellsHowManyArrived()
    {
        QFETCH(QStringList, sources);
        QFETCH(bool, folderKnown);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, identifier);
        addDomain(QStringLiteral("org1"));
        if (folderKnown)
            m_items.insert(QStringLiteral("f1"), QStringLiteral("Folder"));
        // The folder exists on disk in each row, so in the last one the unknown id alone stops the
        // drop.
        QDir().mkpath(m_roots.value(QStringLiteral("org1")) + QStringLiteral("/Folder"));
        QTemporaryDir from;
        QList<QUrl> urls;
        for (const QString &s : sources) {
            if (!s.startsWith(QLatin1Char('-')))
                writeFile(from.filePath(s));
            // "-gone.txt" becomes the URL of gone.txt, a file that was not written.
            urls << QUrl::fromLocalFile(from.filePath(s.startsWith(QLatin1Char('-')) ? s.mid(1) : s));
        }
        auto task = dropFiles(urls, QStringLiteral("org1"), QStringLiteral("f1"));
        QTRY_VERIFY(finished(task));
        QTRY_COMPARE(m_services->notifications().size(), 1);
        const auto note = m_services->notifications().first();
        QCOMPARE(note.summary, title);
        QCOMPARE(note.body, body);
        if (folderKnown)
            QVERIFY(QFile::exists(m_roots.value(QStringLiteral("org1")) + QStringLiteral("/Folder/a.txt")));
        // The identifier: a later notice under it replaces this one.
        postNoticeAndCheckReplaces(identifier, note.id);
    }

    // Takes arguments, so Qt Test does not run it as a test although it is among the private
    // slots. It posts a second notice and reads which id the server was asked to replace; that is
    // the first notice's id only when both went out under the same identifier.
    void postNoticeAndCheckReplaces(const QString &identifier, uint id)
    {
        auto task = notify(QStringLiteral("later"), QString(), identifier);
        QTRY_VERIFY(finished(task));
        QCOMPARE(m_services->notifications().constLast().replacesId, id);
    }

    void missingDriveOffersSetUp_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<bool>>("setups");
        // Each element is one request for a drive set-up that reached the delegate, so the empty
        // list in the next row stands for none.
        QTest::newRow("set up") << QStringLiteral("Set up the drive") << QList<bool>{false};
        QTest::newRow("not now") << QStringLiteral("Not now") << QList<bool>{};
    }

    void missingDriveOffersSetUp()
    {
        QFETCH(QString, button);
        QFETCH(QList<bool>, setups);
        // Another domain is present, so the alert comes from org1 missing and not from a system
        // without domains.
        addDomain(QStringLiteral("other"));
        const QString file = m_dir.filePath(QStringLiteral("dropped.txt"));
        writeFile(file);
        auto task = dropFiles({QUrl::fromLocalFile(file)}, QStringLiteral("org1"), std::nullopt);
        QTRY_COMPARE(visibleAlerts().size(), 1);
        QMessageBox *alert = visibleAlerts().first();
        QCOMPARE(alert->text(), QStringLiteral("This organization's drive is not on this Mac"));
        QCOMPARE(alert->informativeText(), QStringLiteral("Set up the drive to see this organization's files in Finder."));
        QCOMPARE(alert->defaultButton()->text(), QStringLiteral("Set up the drive"));
        QCOMPARE(buttonTexts(alert).size(), 2);
        QVERIFY(clickButton(alert, button));
        // Waited for only after the click, since the set-up request checked next depends on the
        // chosen button.
        QTRY_VERIFY(finished(task));
        QCOMPARE(m_delegate.driveSetups, setups);
        // No notice for a missing drive: the next one posted is the first the server sees.
        auto probe = notify(QStringLiteral("probe"), QString(), QStringLiteral("probe"));
        QTRY_VERIFY(finished(probe));
        QCOMPARE(summaries(m_services->notifications()), QStringList{QStringLiteral("probe")});
    }

    void revealShowsTheItem()
    {
        addDomain(QStringLiteral("org1"));
        // The space tests the encoding: the file manager receives "q3%20plan.pdf". The file itself
        // is not made, as only its URL is handed on.
        m_items.insert(QStringLiteral("item-7"), QStringLiteral("Reports/q3 plan.pdf"));
        auto task = revealInFinder(QStringLiteral("org1"), QStringLiteral("item-7"));
        QTRY_VERIFY(finished(task));
        const auto calls = m_services->fileManagerCalls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].method, QStringLiteral("ShowItems"));
        QCOMPARE(calls[0].uris, QStringList{QUrl::fromLocalFile(m_roots.value(QStringLiteral("org1")) + QStringLiteral("/Reports/q3 plan.pdf")).toString(QUrl::FullyEncoded)});
        QVERIFY(visibleAlerts().isEmpty());
    }

    void revealWithoutFileManagerOpensTheFolder()
    {
        addDomain(QStringLiteral("org1"));
        m_items.insert(QStringLiteral("item-7"), QStringLiteral("Reports/plan.pdf"));
        m_services->setAvailable(DesktopServices::fileManager, false);
        auto task = revealInFinder(QStringLiteral("org1"), QStringLiteral("item-7"));
        QTRY_VERIFY(finished(task));
        // Put back before the comparison, which leaves the function when it fails; later tests
        // need the file manager.
        m_services->setAvailable(DesktopServices::fileManager, true);
        // With no file manager to show the item, the folder that contains it is opened, not the
        // file.
        QCOMPARE(m_opened.urls, QList<QUrl>{QUrl::fromLocalFile(m_roots.value(QStringLiteral("org1")) + QStringLiteral("/Reports"))});
    }

    void revealOfAnUnknownItemSaysNotYet()
    {
        addDomain(QStringLiteral("org1"));
        auto task = revealInFinder(QStringLiteral("org1"), QStringLiteral("not-enumerated"));
        QTRY_COMPARE(visibleAlerts().size(), 1);
        QMessageBox *alert = visibleAlerts().first();
        QCOMPARE(alert->text(), QStringLiteral("This item is not in Finder yet"));
        QCOMPARE(alert->informativeText(), QStringLiteral("The drive may still be syncing. Try again in a moment."));
        QCOMPARE(alert->buttons().size(), 1);
        alert->buttons().first()->click();
        QTRY_VERIFY(finished(task));
        QVERIFY(m_services->fileManagerCalls().isEmpty());
    }

    void openDrive_data()
    {
        // The number of drives picks the way: none leads to the settings, one is opened as a
        // folder, and several are shown together by the file manager.
        QTest::addColumn<QStringList>("domains");
        QTest::newRow("none") << QStringList();
        QTest::newRow("one") << QStringList{QStringLiteral("org1")};
        QTest::newRow("two") << QStringList{QStringLiteral("org1"), QStringLiteral("org2")};
    }

    void openDrive()
    {
        QFETCH(QStringList, domains);
        for (const QString &d : domains)
            addDomain(d);
        auto task = openDriveInFinder();
        QTRY_VERIFY(finished(task));
        QCOMPARE(m_delegate.filesSettings, domains.isEmpty() ? 1 : 0);
        QList<QUrl> expectedOpened;
        QStringList expectedShown;
        if (domains.size() == 1)
            expectedOpened << QUrl::fromLocalFile(m_roots.value(domains[0]));
        if (domains.size() > 1) {
            for (const QString &d : domains)
                expectedShown << QUrl::fromLocalFile(m_roots.value(d)).toString(QUrl::FullyEncoded);
        }
        QCOMPARE(m_opened.urls, expectedOpened);
        const auto calls = m_services->fileManagerCalls();
        // No call at all compares as an empty list, which the rows with no drive or one drive
        // expect. With two drives the first call must carry both roots, in the order the domains
        // were added.
        QCOMPARE(calls.isEmpty() ? QStringList() : calls.first().uris, expectedShown);
    }
};

VT_DESKTOP_TEST_MAIN(ShellFinderTest)
#include "tst_shell_finder.moc"
