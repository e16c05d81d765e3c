// The drives' bookmarks in the desktop's places files: edits that leave every other byte alone.
#include "fileproviderd/PlacesFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace vt::fpd;

namespace {

// The path holds a space and the title holds &, < and >, so the tests below see both kinds of
// escaping: the href needs %20 and the title needs XML entities. The key is what later finds the
// bookmark again, whatever its path or title.
const places::Bookmark drive{QStringLiteral("8a112f9f-org"), QStringLiteral("/home/u/Vantrel/Northwind Studio"),
                             QStringLiteral("Northwind & Co <Studio>")};

// atEnd() also turns true at the first error, so the loop ends on broken input too; only
// hasError() tells the two ends apart.
bool wellFormed(const QByteArray &xml)
{
    QXmlStreamReader r(xml);
    while (!r.atEnd())
        r.readNext();
    return !r.hasError();
}

// The hrefs and titles of every bookmark, in order.
QStringList bookmarks(const QByteArray &xml)
{
    QStringList out;
    QXmlStreamReader r(xml);
    QString href;
    while (!r.atEnd()) {
        r.readNext();
        // Only real elements are seen here, so a bookmark written inside an XML comment adds
        // nothing to the list.
        if (r.isStartElement() && r.name() == QLatin1String("bookmark"))
            href = r.attributes().value(QLatin1String("href")).toString();
        // A title counts only inside a bookmark with an href. In
        // "<folder><title>Work</title><bookmark ...>" the href is still empty at "Work", so the
        // folder's title is skipped. readElementText() decodes entities, so the list holds plain
        // "&" and "<".
        if (r.isStartElement() && r.name() == QLatin1String("title") && !href.isEmpty())
            out << href + QLatin1Char(' ') + r.readElementText();
        if (r.isEndElement() && r.name() == QLatin1String("bookmark"))
            href.clear();
    }
    return out;
}

QByteArray read(const QString &path)
{
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from one that is empty, so a comparison
    // with empty bytes cannot pass for a missing file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

} // namespace

// A places file with no bookmarks, declaring the namespaces KDE's own files declare.
const QByteArray emptyPlaces = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE xbel>\n"
                               "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\""
                               " xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\""
                               " xmlns:kdepriv=\"http://www.kde.org/kdepriv\">\n"
                               "</xbel>\n";

// QTest runs each slot by itself, and a slot with a _data twin once per row. The slots share only
// constants: the first ones call the edits on byte arrays, and the last runs the same edits
// through editFile on real files and a symbolic link.
class TstFpdPlacesFile : public QObject {
    Q_OBJECT

private slots:
    void addThenRemoveKeepsTheFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("no bookmarks yet") << emptyPlaces;
        // An editor that searches for plain text would trip here: a bookmark inside a comment, an
        // href in single quotes, a bookmark nested in a folder, an indented root end tag and a
        // blank line after it.
        QTest::newRow("KDE's places, comments, odd spacing") << QByteArray(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xbel>\n"
            "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" xmlns:kdepriv=\"http://www.kde.org/kdepriv\">\n"
            " <bookmark href=\"file:///home/u\">\n  <title>Home</title>\n  <info>\n   <metadata owner=\"http://freedesktop.org\">\n"
            "    <bookmark:icon name=\"user-home\"/>\n   </metadata>\n   <metadata owner=\"http://www.kde.org\">\n"
            "    <ID>1700000000/0</ID>\n   </metadata>\n  </info>\n </bookmark>\n"
            "\t<!-- mine: <bookmark href=\"x\"></bookmark> -->\n"
            "<separator/>   <bookmark   href='trash:/' ><title>Tr&amp;sh \xc3\xa9</title></bookmark>\n"
            "<folder><title>Work</title><bookmark href=\"file:///srv/w\"><title>W</title></bookmark></folder>\n"
            "  </xbel>\n\n");
        QTest::newRow("root end tag on a line with content, no final newline")
            << QByteArray("<xbel><bookmark href=\"file:///a\"><title>A</title></bookmark></xbel>");
        QTest::newRow("CRLF line ends, namespace undeclared")
            << QByteArray("<?xml version=\"1.0\"?>\r\n<xbel version=\"1.0\">\r\n <bookmark href=\"file:///a\">\r\n  <title>A</title>\r\n </bookmark>\r\n</xbel>\r\n");
        // The quoted entity value contains ">", so the document type does not end at the first ">"
        // after it starts.
        QTest::newRow("internal subset in the document type")
            << QByteArray("<!DOCTYPE xbel [ <!ENTITY e \"x>y\"> ]>\n<xbel>\n <bookmark href=\"file:///a\"><title>A</title></bookmark>\n</xbel>\n");
    }
    void addThenRemoveKeepsTheFile()
    {
        QFETCH(QByteArray, file);
        QString why;
        const auto added = places::xbelWith(file, drive, &why);
        // A refused edit gives an empty optional. This check must come before the dereferences
        // below, and it prints the reason.
        QVERIFY2(added, qPrintable(why));
        QVERIFY2(wellFormed(*added), added->constData());
        const QStringList before = bookmarks(file);
        QStringList expected = before;
        expected << QStringLiteral("file:///home/u/Vantrel/Northwind%20Studio Northwind & Co <Studio>");
        // Ours comes last among the top-level places (or the top of the file).
        QStringList after = bookmarks(*added);
        QCOMPARE(after.size(), expected.size());
        QVERIFY(after.contains(expected.last()));
        // Every byte of the file is still there, in order, around the one insertion.
        qsizetype prefix = 0;
        while (prefix < file.size() && file[prefix] == (*added)[prefix])
            ++prefix;
        qsizetype suffix = 0;
        // The bound keeps a byte from being counted from both sides when the insertion begins like
        // the text after it. With "xay" turned into "xabay" the prefix is 2, so the suffix may
        // reach only 1, and the sum is 3, the file's size. Without the bound the suffix would be 2
        // and the sum 4.
        while (suffix < file.size() - prefix && file[file.size() - 1 - suffix] == (*added)[added->size() - 1 - suffix])
            ++suffix;
        QCOMPARE(prefix + suffix, file.size());

        // Added again: nothing changes, and no copy is made.
        QCOMPARE(places::xbelWith(*added, drive).value_or("failed"), *added);

        // Removal gets only the key, and must also take back the white space that came with the
        // bookmark, or the next comparison fails.
        const auto removed = places::xbelWithout(*added, drive.key, &why);
        QVERIFY2(removed, qPrintable(why));
        QCOMPARE(*removed, file);
        // Other drives' bookmarks are not ours to remove.
        QCOMPARE(places::xbelWithout(*added, QStringLiteral("another")).value_or("failed"), *added);
    }

    void iconOnlyWhereItsNamespaceIsDeclared()
    {
        QVERIFY(places::xbelWith(emptyPlaces, drive)->contains("<bookmark:icon name=\"folder-remote\"/>"));
        const auto plain = places::xbelWith("<xbel>\n</xbel>\n", drive);
        // The reader handles namespaces, so a bookmark: prefix nobody declared would be an error
        // and make the whole file unreadable.
        QVERIFY(plain && wellFormed(*plain));
        QVERIFY(!plain->contains("bookmark:icon"));
    }

    void movedFolderUpdatesTheBookmarkInPlace()
    {
        const QByteArray mine = "<xbel>\n <bookmark href=\"file:///a\"><title>A</title></bookmark>\n</xbel>\n";
        const QByteArray added = *places::xbelWith(mine, drive);
        // The key stays the same while path and title change, so the old entry has to be found by
        // its key; a search by href would add a second one.
        places::Bookmark moved = drive;
        moved.path = QStringLiteral("/home/u/Vantrel/Northwind Studio 2");
        moved.title = QStringLiteral("Northwind");
        const auto updated = places::xbelWith(added, moved);
        QVERIFY(updated);
        QCOMPARE(bookmarks(*updated), (QStringList{QStringLiteral("file:///a A"),
                                                   QStringLiteral("file:///home/u/Vantrel/Northwind%20Studio%202 Northwind")}));
        QCOMPARE(*places::xbelWithout(*updated, drive.key), mine);

        // Copies of ours (another program duplicated it) collapse into the first.
        const QByteArray alone = *places::xbelWith("<xbel>\n</xbel>\n", drive);
        // Cuts our entry out of its wrapper: "<xbel>\n" is 7 bytes in front and "</xbel>\n" is 8
        // behind. What is left includes the entry's own line break.
        const QByteArray line = alone.mid(7, alone.size() - 7 - 8);
        const QByteArray other = " <bookmark href=\"file:///a\"><title>A</title></bookmark>\n";
        QCOMPARE(places::xbelWith("<xbel>\n" + line + other + line + "</xbel>\n", drive).value_or("failed"),
                 "<xbel>\n" + line + other + "</xbel>\n");
    }

    void refusesWhatItCannotEditSafely_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("not XML") << QByteArray("<xbel><bookmark></xbel>");
        QTest::newRow("another document") << QByteArray("<html></html>");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("undeclared prefix") << QByteArray("<xbel><a:b/></xbel>");
    }
    void refusesWhatItCannotEditSafely()
    {
        QFETCH(QByteArray, file);
        QString why;
        QVERIFY(!places::xbelWith(file, drive, &why));
        // A refusal must carry a reason, since callers show it; the removal below refuses the same
        // input, and there the reason argument is left out.
        QVERIFY(!why.isEmpty());
        QVERIFY(!places::xbelWithout(file, drive.key));
    }

    void gtkBookmarksLineByLine()
    {
        const QByteArray mine = "file:///home/u/Music\nsftp://host/srv  Server\n\nfile:///x%20y X Y";
        // One line is one bookmark in this format, so the line break in the title must become a
        // space, or "Studio" would start an entry of its own.
        const QByteArray added = places::gtkWith(mine, drive.path, QStringLiteral("Northwind\nStudio"));
        QCOMPARE(added, mine + "\nfile:///home/u/Vantrel/Northwind%20Studio Northwind Studio\n");
        // The path alone decides whether the line exists: a different title leaves the present
        // line as it is, unlike the places file, where the title is updated.
        QCOMPARE(places::gtkWith(added, drive.path, QStringLiteral("Northwind")), added);
        // The user's last line had no line break and got one before ours was appended. That one
        // stays after removal, so the result is the old text plus "\n"; a file that already ended
        // in one returns exactly.
        QCOMPARE(places::gtkWithout(added, drive.path), mine + "\n");
        const QByteArray lf = "file:///a A\n";
        QCOMPARE(places::gtkWithout(places::gtkWith(lf, drive.path, QStringLiteral("N")), drive.path), lf);
    }

    void editFileWritesInPlaceAtomically()
    {
        QTemporaryDir dir;
        const QString real = dir.filePath(QStringLiteral("dotfiles/user-places.xbel"));
        const QString link = dir.filePath(QStringLiteral("share/user-places.xbel"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("dotfiles"))) && QDir().mkpath(dir.filePath(QStringLiteral("share"))));
        const QByteArray mine = "<xbel>\n</xbel>\n";
        {
            QFile f(real);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(mine);
            f.close();
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        QVERIFY(QFile::link(real, link));
        // An empty optional means there is no file yet, and the edit then starts from the empty
        // document. Content that is there but broken goes to xbelWith and is refused.
        auto add = [](const std::optional<QByteArray> &file, QString *why) {
            return places::xbelWith(file ? *file : emptyPlaces, drive, why);
        };
        QString why;
        QVERIFY2(places::editFile(link, add, &why), qPrintable(why));
        // The link still names the user's file, which has the bookmark and its own mode.
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(read(real), *places::xbelWith(mine, drive));
        // Qt reports the owner's rights a second time as those of the current user, so mode 0600
        // reads back as four flags.
        QCOMPARE(QFile::permissions(real), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        // Writing through a temporary file must not leave it beside the real one.
        QCOMPARE(QDir(dir.filePath(QStringLiteral("dotfiles"))).entryList(QDir::Files), QStringList{QStringLiteral("user-places.xbel")});

        // No file: made from what the edit gives, in a folder made for it.
        const QString fresh = dir.filePath(QStringLiteral("new/share/user-places.xbel"));
        QVERIFY2(places::editFile(fresh, add, &why), qPrintable(why));
        QCOMPARE(read(fresh), *places::xbelWith(emptyPlaces, drive));

        // A file it cannot edit safely stays as it is.
        const QByteArray broken = "<xbel><bookmark></xbel>";
        {
            // The inner scope closes the file, which flushes the bytes before editFile reads them.
            QFile f(real);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(broken);
        }
        QVERIFY(!places::editFile(link, add, &why));
        QCOMPARE(read(real), broken);
        // Nothing to remove from a file that is not there: nothing is made.
        const QString none = dir.filePath(QStringLiteral("none.xbel"));
        // The edit gives nothing and no reason because there is no file, and that counts as
        // success. With the broken file above it also gave nothing, but with a reason, and
        // editFile returned false.
        QVERIFY(places::editFile(none, [](const std::optional<QByteArray> &file, QString *why) -> std::optional<QByteArray> {
            return file ? places::xbelWithout(*file, drive.key, why) : std::nullopt;
        }));
        QVERIFY(!QFile::exists(none));
    }
};

QTEST_GUILESS_MAIN(TstFpdPlacesFile)
#include "tst_fpd_placesfile.moc"
