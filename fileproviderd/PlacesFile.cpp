/*
 * Edits two kinds of bookmark list as bytes in memory: an XBEL document and a plain list with one
 * URI and label per line. For XBEL, the document is parsed into elements that remember their byte
 * offsets, the bookmarks whose metadata carries our owner and the given key are looked up, and
 * just those ranges are replaced, inserted or cut, so the rest stays byte for byte. The plain list
 * is matched by URI alone. The editing functions touch no disk; editFile reads the current bytes,
 * passes them to a callback and writes the result if it differs.
 */
#include "fileproviderd/PlacesFile.h"

#include "async/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QUrl>
#include <QXmlStreamReader>

#include <cstring>
#include <sys/stat.h>

namespace vt::fpd::places {

namespace {

// One element of the file, by byte offsets, so that edits touch nothing else.
struct Node {
    // As written in the tag, prefix included, so an element is matched by its full spelling such
    // as "bookmark:icon".
    QByteArray name;
    // From '<' to '>' inclusive; attributes are not stored apart but read out of these bytes by
    // attribute() when needed.
    QByteArray startTag;
    qsizetype start = 0;        // its '<'
    qsizetype contentStart = 0; // after the start tag
    qsizetype contentEnd = 0;   // the end tag's '<'
    qsizetype end = 0;          // after the end tag
    bool empty = false;         // <name/>
    // Parent and children are indexes into Tree::nodes, not pointers, because the list may move
    // its elements while parse() still appends to it.
    int parent = -1;
    QList<int> children;
};

// Nodes stand in the order of their start tags, so a parent comes before its children and a higher
// index means a later start offset. Removal from the back relies on this.
struct Tree {
    QList<Node> nodes;
    int root = -1;
};

bool startsAt(const QByteArray &s, qsizetype i, const char *text)
{
    // The length is checked before the bytes are compared, so a text that would run past the end
    // is a plain mismatch.
    const qsizetype len = qsizetype(std::strlen(text));
    return i + len <= s.size() && std::memcmp(s.constData() + i, text, size_t(len)) == 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

QByteArray nameIn(const QByteArray &tag, qsizetype from)
{
    qsizetype j = from;
    while (j < tag.size() && !isSpace(tag[j]) && tag[j] != '/' && tag[j] != '>')
        ++j;
    return tag.mid(from, j - from);
}

// Decodes in a single pass, so decoded text is never decoded again: "&amp;lt;" gives "&lt;",
// because the scan goes on behind the first ';' and takes "lt;" literally. An entity of another
// name is kept as it stands.
QString unescape(const QByteArray &text)
{
    QString out;
    const QString s = QString::fromUtf8(text);
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != QLatin1Char('&')) {
            out += s[i];
            continue;
        }
        const qsizetype semi = s.indexOf(QLatin1Char(';'), i);
        if (semi < 0) {
            out += s.mid(i);
            break;
        }
        const QString entity = s.mid(i + 1, semi - i - 1);
        if (entity == QLatin1String("amp"))
            out += QLatin1Char('&');
        else if (entity == QLatin1String("lt"))
            out += QLatin1Char('<');
        else if (entity == QLatin1String("gt"))
            out += QLatin1Char('>');
        else if (entity == QLatin1String("quot"))
            out += QLatin1Char('"');
        else if (entity == QLatin1String("apos"))
            out += QLatin1Char('\'');
        else if (entity.startsWith(QLatin1Char('#'))) {
            bool ok = false;
            // "&#x41;" is read from behind "#x" in base 16 and "&#65;" from behind "#" in base 10;
            // both give 65, the letter A.
            const uint code = entity.startsWith(QLatin1String("#x")) ? entity.mid(2).toUInt(&ok, 16) : entity.mid(1).toUInt(&ok, 10);
            if (ok) {
                const char32_t c = code;
                // Going through UCS-4 lets a code above 0xFFFF become the two UTF-16 units that
                // QString needs for it.
                out += QString::fromUcs4(&c, 1);
            }
        } else {
            out += s.mid(i, semi - i + 1);
        }
        // Lands on the ';', which the loop's own increment then steps over.
        i = semi;
    }
    return out;
}

// Walks UTF-8 bytes, which is sound because the bytes of a multi-byte character are all above 0x7F
// and cannot match a case here. The apostrophe needs no escape, as element() puts its attributes
// in double quotes.
QByteArray escape(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The value of attribute `name` in a start tag.
std::optional<QString> attribute(const QByteArray &tag, const QByteArray &name)
{
    // Starts behind the '<' and passes the element's name, so the name itself is never taken for
    // an attribute.
    qsizetype i = 1;
    while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '/' && tag[i] != '>')
        ++i;
    while (i < tag.size()) {
        while (i < tag.size() && isSpace(tag[i]))
            ++i;
        const qsizetype nameStart = i;
        while (i < tag.size() && tag[i] != '=' && !isSpace(tag[i]) && tag[i] != '>' && tag[i] != '/')
            ++i;
        const QByteArray attr = tag.mid(nameStart, i - nameStart);
        while (i < tag.size() && isSpace(tag[i]))
            ++i;
        if (i >= tag.size() || tag[i] != '=') {
            // Nothing was consumed, as when standing on '/' or '>', so one byte must be stepped
            // over or the loop would never end.
            if (i == nameStart)
                ++i;
            continue;
        }
        ++i;
        while (i < tag.size() && isSpace(tag[i]))
            ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\''))
            return std::nullopt;
        const char quote = tag[i];
        const qsizetype close = tag.indexOf(quote, i + 1);
        if (close < 0)
            return std::nullopt;
        if (attr == name)
            return unescape(tag.mid(i + 1, close - i - 1));
        // Jumps over the whole quoted value, so text inside a value that looks like name="..." is
        // not mistaken for an attribute.
        i = close + 1;
    }
    return std::nullopt;
}

// The elements of a well-formed document, by where they are.
std::optional<Tree> parse(const QByteArray &s, QString *why)
{
    auto failed = [why](const QString &what) -> std::optional<Tree> {
        if (why)
            *why = what;
        return std::nullopt;
    };
    {
        // Qt's reader judges whether the document is well formed, and the scan below leans on that
        // verdict. The scan is still needed because edits want byte offsets into s, while the
        // reader counts its position in characters.
        QXmlStreamReader reader(s);
        while (!reader.atEnd())
            reader.readNext();
        if (reader.hasError())
            return failed(QStringLiteral("not well-formed XML (line %1: %2)").arg(reader.lineNumber()).arg(reader.errorString()));
    }
    Tree tree;
    QList<int> open;
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        // Comments, CDATA and processing instructions are jumped over whole, since a '<' or '>'
        // inside them is not a tag. Without a terminator the scan goes to the end of the input.
        auto skipPast = [&](const char *end) {
            const qsizetype at = s.indexOf(end, i);
            i = at < 0 ? n : at + qsizetype(std::strlen(end));
        };
        if (startsAt(s, i, "<!--")) {
            skipPast("-->");
        } else if (startsAt(s, i, "<![CDATA[")) {
            skipPast("]]>");
        } else if (startsAt(s, i, "<?")) {
            skipPast("?>");
        } else if (startsAt(s, i, "<!")) {
            // A document type, perhaps with an internal subset.
            int depth = 0;
            qsizetype j = i + 2;
            for (; j < n; ++j) {
                const char c = s[j];
                if (c == '"' || c == '\'') {
                    const qsizetype close = s.indexOf(c, j + 1);
                    j = close < 0 ? n : close;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    // While a '[' is open, a '>' belongs to a declaration inside the subset; only
                    // one at depth 0 ends the document type.
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            i = j + 1;
        } else if (startsAt(s, i, "</")) {
            const qsizetype close = s.indexOf('>', i);
            if (close < 0 || open.isEmpty())
                return failed(QStringLiteral("an end tag without its element"));
            Node &node = tree.nodes[open.takeLast()];
            // Trimmed because XML allows white space before the '>' of an end tag, as in "</title
            // >".
            if (s.mid(i + 2, close - i - 2).trimmed() != node.name)
                return failed(QStringLiteral("mismatched end tag"));
            node.contentEnd = i;
            node.end = close + 1;
            i = close + 1;
        } else {
            qsizetype j = i + 1;
            while (j < n && s[j] != '>') {
                // A '>' may stand unescaped inside a quoted value, as in title="a>b", so quoted
                // stretches are skipped when looking for the tag's end.
                if (s[j] == '"' || s[j] == '\'') {
                    const qsizetype close = s.indexOf(s[j], j + 1);
                    j = close < 0 ? n : close;
                }
                ++j;
            }
            if (j >= n)
                return failed(QStringLiteral("an unfinished tag"));
            Node node;
            node.startTag = s.mid(i, j + 1 - i);
            node.name = nameIn(node.startTag, 1);
            node.start = i;
            node.contentStart = j + 1;
            node.empty = s[j - 1] == '/';
            node.parent = open.isEmpty() ? -1 : open.last();
            // An empty element never goes on the open stack, so its end offsets must be set here;
            // its content is then a range of length zero.
            if (node.empty)
                node.contentEnd = node.end = j + 1;
            // The index the node will have once appended below; the parent is told first, and open
            // keeps the index for the matching end tag.
            const int index = int(tree.nodes.size());
            if (node.parent >= 0)
                tree.nodes[node.parent].children.append(index);
            else if (tree.root < 0)
                tree.root = index;
            tree.nodes.append(node);
            if (!node.empty)
                open.append(index);
            i = j + 1;
        }
    }
    if (tree.root < 0 || tree.nodes[tree.root].name != "xbel")
        return failed(QStringLiteral("not an XBEL file"));
    return tree;
}

// Trimmed so that a value on an indented line of its own still compares equal to the bare key or
// title. An empty element gives an empty string.
QString textOf(const QByteArray &s, const Node &node)
{
    return unescape(s.mid(node.contentStart, node.contentEnd - node.contentStart)).trimmed();
}

int childNamed(const Tree &tree, const Node &node, const QByteArray &name)
{
    for (int c : node.children)
        if (tree.nodes[c].name == name)
            return c;
    return -1;
}

// Searches the element and everything below it, so the metadata may sit at any depth. Both the
// owner and the domain text must match: metadata of another owner, or ours for another key, does
// not count. A missing owner attribute compares unequal.
bool marks(const QByteArray &s, const Tree &tree, int index, const QString &key)
{
    const Node &node = tree.nodes[index];
    if (node.name == "metadata" && attribute(node.startTag, "owner") == QString::fromLatin1(xbelOwner)) {
        const int domain = childNamed(tree, node, "domain");
        if (domain >= 0 && textOf(s, tree.nodes[domain]) == key)
            return true;
    }
    for (int c : node.children)
        if (marks(s, tree, c, key))
            return true;
    return false;
}

// Our bookmarks for `key`, in the file's order.
QList<int> bookmarksOf(const QByteArray &s, const Tree &tree, const QString &key)
{
    QList<int> found;
    for (int i = 0; i < tree.nodes.size(); ++i)
        if (tree.nodes[i].name == "bookmark" && marks(s, tree, i, key))
            found.append(i);
    return found;
}

// One CRLF anywhere decides for CRLF, so that added lines follow the style already in the file.
QByteArray lineEndOf(const QByteArray &s) { return s.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n"); }

QByteArray hrefFor(const QString &path) { return QUrl::fromLocalFile(path).toEncoded(); }

// The first line carries no indent and the last no line end, because the result either takes the
// exact place of an old element or gets both from the caller.
QByteArray element(const Bookmark &b, bool withIcon, const QByteArray &nl)
{
    QByteArray e = "<bookmark href=\"" + escape(QString::fromLatin1(hrefFor(b.path))) + "\">" + nl;
    e += "  <title>" + escape(b.title) + "</title>" + nl;
    e += "  <info>" + nl;
    if (withIcon) {
        e += "   <metadata owner=\"http://freedesktop.org\">" + nl;
        e += "    <bookmark:icon name=\"folder-remote\"/>" + nl;
        e += "   </metadata>" + nl;
    }
    e += QByteArray("   <metadata owner=\"") + xbelOwner + "\">" + nl;
    e += "    <domain>" + escape(b.key) + "</domain>" + nl;
    e += "   </metadata>" + nl;
    e += "  </info>" + nl;
    e += " </bookmark>";
    return e;
}

// The range an element takes with its line when nothing else is on that line.
std::pair<qsizetype, qsizetype> lineRange(const QByteArray &s, const Node &node)
{
    // In "<xbel>\n <bookmark/>\n</xbel>" the element spans 8 to 19. From moves back to 7, just
    // behind a line feed, and the line ends at 20, so {7, 20} is cut and no blank line stays
    // behind. With a neighbour on the line, only the element's own bytes are returned.
    qsizetype from = node.start;
    while (from > 0 && (s[from - 1] == ' ' || s[from - 1] == '\t'))
        --from;
    qsizetype to = node.end;
    while (to < s.size() && (s[to] == ' ' || s[to] == '\t'))
        ++to;
    const bool lineStarts = from == 0 || s[from - 1] == '\n';
    qsizetype lineEnd = -1;
    if (to == s.size())
        lineEnd = to;
    else if (s[to] == '\n')
        lineEnd = to + 1;
    else if (startsAt(s, to, "\r\n"))
        lineEnd = to + 2;
    if (lineStarts && lineEnd >= 0)
        return {from, lineEnd};
    return {node.start, node.end};
}

// Expects indexes in ascending order, as bookmarksOf() gives them; offsets are taken from the
// untouched s and applied to out.
QByteArray without(const QByteArray &s, const Tree &tree, const QList<int> &indexes)
{
    QByteArray out = s;
    // From the back, so that earlier offsets stay valid.
    for (qsizetype k = indexes.size() - 1; k >= 0; --k) {
        const auto [from, to] = lineRange(s, tree.nodes[indexes[k]]);
        out.remove(from, to - from);
    }
    return out;
}

} // namespace

// Updates the first bookmark of this key, or adds one at the end of the root. Gives no value, with
// the reason in why, when the file cannot be parsed.
std::optional<QByteArray> xbelWith(const QByteArray &file, const Bookmark &bookmark, QString *why)
{
    const auto tree = parse(file, why);
    if (!tree)
        return std::nullopt;
    const Node &root = tree->nodes[tree->root];
    // The freedesktop icon element needs its namespace declared.
    const bool withIcon = attribute(root.startTag, "xmlns:bookmark").has_value();
    const QByteArray nl = lineEndOf(file);
    const QByteArray made = element(bookmark, withIcon, nl);

    QList<int> ours = bookmarksOf(file, *tree, bookmark.key);
    if (!ours.isEmpty()) {
        const int first = ours.takeFirst();
        const Node &node = tree->nodes[first];
        const int title = childNamed(*tree, node, "title");
        // Compares decoded values, so a bookmark that is merely quoted or laid out differently is
        // left alone. Otherwise the whole element is replaced, along with anything else it held.
        const bool same = attribute(node.startTag, "href") == QString::fromLatin1(hrefFor(bookmark.path))
            && title >= 0 && textOf(file, tree->nodes[title]) == bookmark.title;
        QByteArray out = file;
        if (!same)
            out.replace(node.start, node.end - node.start, made);
        // Extra copies go, behind the one kept (so its offsets hold).
        const qsizetype shift = out.size() - file.size();
        // The extra copies all lie behind the replaced element, so one shift corrects their
        // offsets: if it grew by 12 bytes, a copy at 300 is now at 312. Going from the back keeps
        // that shift valid for the ones still to come.
        for (qsizetype k = ours.size() - 1; k >= 0; --k) {
            const auto [from, to] = lineRange(file, tree->nodes[ours[k]]);
            out.remove(from + shift, to - from);
        }
        return out;
    }

    QByteArray out = file;
    if (root.empty) {
        // <xbel/>: opened up to hold the bookmark.
        qsizetype slash = root.end - 2;
        // For "<xbel />" the end is 8 and the slash at 6; stepping back over the space gives 5, so
        // the tag becomes "<xbel>" with the attributes, if it has some, untouched.
        while (slash > root.start && isSpace(out[slash - 1]))
            --slash;
        out.replace(slash, root.end - slash, ">" + nl + " " + made + nl + "</xbel>");
        return out;
    }
    // On a line of its own before the root's end tag when that tag starts its line.
    qsizetype at = root.contentEnd;
    qsizetype lineStart = at;
    while (lineStart > 0 && (out[lineStart - 1] == ' ' || out[lineStart - 1] == '\t'))
        --lineStart;
    if (lineStart > 0 && out[lineStart - 1] == '\n')
        out.insert(lineStart, " " + made + nl);
    else
        out.insert(at, made);
    return out;
}

// When no bookmark carries the key, the bytes come back unchanged; that is not a failure.
std::optional<QByteArray> xbelWithout(const QByteArray &file, const QString &key, QString *why)
{
    const auto tree = parse(file, why);
    if (!tree)
        return std::nullopt;
    return without(file, *tree, bookmarksOf(file, *tree, key));
}

namespace {

// The first space ends the URI, which works because spaces within an encoded URI are written %20.
// A line without a label may still end in the '\r' of a CRLF, which would spoil the comparison.
QByteArray uriOfLine(const QByteArray &line)
{
    const qsizetype space = line.indexOf(' ');
    QByteArray uri = space < 0 ? line : line.left(space);
    if (uri.endsWith('\r'))
        uri.chop(1);
    return uri;
}

} // namespace

// A line with the same URI is enough to leave the file as it is, even if its label differs from
// title.
QByteArray gtkWith(const QByteArray &file, const QString &path, const QString &title)
{
    const QByteArray uri = hrefFor(path);
    for (const QByteArray &line : file.split('\n'))
        if (uriOfLine(line) == uri)
            return file;
    QString label = title;
    // A line break in the label would start a new entry, as the format has one per line.
    label.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    QByteArray out = file;
    // Without this, the new entry would be glued onto an unfinished last line.
    if (!out.isEmpty() && !out.endsWith('\n'))
        out += '\n';
    out += uri + ' ' + label.toUtf8() + '\n';
    return out;
}

QByteArray gtkWithout(const QByteArray &file, const QString &path)
{
    const QByteArray uri = hrefFor(path);
    QByteArray out;
    qsizetype i = 0;
    while (i < file.size()) {
        const qsizetype nl = file.indexOf('\n', i);
        const qsizetype end = nl < 0 ? file.size() : nl + 1;
        // The line is compared without its line feed but copied with it, so kept lines stay byte
        // for byte, including a last one that has no line feed.
        const QByteArray line = file.mid(i, (nl < 0 ? file.size() : nl) - i);
        if (uriOfLine(line) != uri)
            out += file.mid(i, end - i);
        i = end;
    }
    return out;
}

bool editFile(const QString &path, const Edit &edit, QString *why)
{
    QString target = path;
    const QFileInfo info(path);
    // For a symbolic link, the path it points to is read and written in place of the link's own
    // path.
    if (info.isSymLink())
        target = info.symLinkTarget();
    // Stays without a value when stat fails, so the callback can tell that case from an existing
    // file of zero bytes.
    std::optional<QByteArray> current;
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) {
        QFile f(target);
        if (!f.open(QIODevice::ReadOnly)) {
            if (why)
                *why = QStringLiteral("%1: %2").arg(target, f.errorString());
            return false;
        }
        current = f.readAll();
        // Keeps the permission bits of the existing file and masks off the file type; 0644 is for
        // a new one.
        mode = st.st_mode & 07777;
    }
    QString reason;
    const auto next = edit(current, &reason);
    if (!next) {
        if (why)
            *why = reason;
        // No result and no reason means that the callback had nothing to do, which counts as
        // success; with a reason it is a failure.
        return reason.isEmpty();
    }
    // Equal bytes are not written again, so a repeated edit leaves the file and its modification
    // time alone.
    if (current && *next == *current)
        return true;
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        if (why)
            *why = QStringLiteral("%1: cannot make its folder").arg(target);
        return false;
    }
    return writeFileAtomically(target, *next, mode, why);
}

} // namespace vt::fpd::places
