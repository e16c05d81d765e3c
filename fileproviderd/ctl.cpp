/*
 * Runs one command as blocking session-bus calls to the file provider service and turns the answer
 * into text and an exit code. The command word comes off the arguments first; for commands that
 * start with a drive, the folder or name typed is then replaced by the drive's identifier, and the
 * matching branch makes the call. Answers go to standard output and errors to standard error. The
 * exit code is 0 when the command ran, 1 when the call it depends on failed, and 64 whenever the
 * usage text is shown.
 */
#include "fileprovider/DBusDomainService.h"
#include "fileprovider/DBusNames.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

// Not flushed by hand: the destructor writes the buffer at normal exit, so ending through _exit or
// abort would lose the answer.
QTextStream out(stdout);
QTextStream err(stderr);

// Returns the exit code so that main can end with `return usage()`; 64 lets a script tell a
// mistyped command from a failed call, which gives 1.
int usage()
{
    err << "usage: vantrel-fileproviderctl <command> [arguments]\n"
           "  (a drive is named by its identifier, its folder, or its folder's or display name)\n"
           "  list                          domains and their state\n"
           "  add <identifier> <name>       add a domain\n"
           "  remove <identifier> [--all]   remove a domain, keeping unsent files (--all: drop them)\n"
           "  enable <identifier>           switch a domain on\n"
           "  disable <identifier>          switch a domain off\n"
           "  signal <identifier> [container]  ask the working set (or a container) for changes\n"
           "  resolved <identifier> <code>  signal an error resolved (-1000, -1004)\n"
           "  reimport <identifier>         re-import everything below the root\n"
           "  url <identifier> [item]       the folder of an item\n"
           "  progress <identifier>         upload and download counts\n"
           "  state <identifier>            a domain's state with its pending changes (refused ones say why)\n"
           "  replica <path>                what the replica holds for a path in a mounted domain\n"
           "  action <name> <path>...       run an action of the extension on items of a mounted domain:\n"
           "                                restore-from-archive, open-on-web, copy-link, or a full identifier\n"
           "  can <name> <path>...          \"true\" when the action applies to those items, else \"false\"\n";
    err.flush();
    return 64;
}

// The extension's actions by the names a menu or a user gives them.
const struct {
    // What the user types. The restore entry must stay first in the table, because `can` picks it
    // out by index 0.
    const char *name;
    const char *identifier;
} actionNames[] = {
    {"restore-from-archive", "com.vantrel.tavisk.restore-from-archive"},
    {"open-on-web", "com.vantrel.tavisk.open-on-web"},
    {"copy-link", "com.vantrel.tavisk.copy-link"},
};

// Empty when `name` is neither a short name nor an identifier.
QString actionIdentifier(const QString &name)
{
    // Both spellings give the full identifier, so code after this compares identifiers only.
    for (const auto &a : actionNames)
        if (name == QLatin1String(a.name) || name == QLatin1String(a.identifier))
            return QString::fromLatin1(a.identifier);
    // A dot is the only test for an unlisted identifier: "org.example.share" goes through for the
    // service to judge, while "openweb" gives an empty string and main shows the usage.
    return name.contains(QLatin1Char('.')) ? name : QString();
}

// An action ends when the server has answered, which may take a while for many items.
constexpr int actionTimeoutMs = 10 * 60 * 1000;

// One blocking call: a tool has no loop to keep.
QVariantList call(const QString &method, const QVariantList &args, bool *ok, int timeoutMs = 60000, bool quiet = false)
{
    auto msg = QDBusMessage::createMethodCall(QString::fromLatin1(vt::fp::dbus::serviceName), QString::fromLatin1(vt::fp::dbus::objectPath),
                                              QString::fromLatin1(vt::fp::dbus::interfaceName), method);
    msg.setArguments(args);
    // A timeout or an absent service also comes back as an error message, so the one check below
    // covers these as well as errors the service itself sends.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(msg, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        *ok = false;
        // Quiet calls are for lookups whose failure the caller absorbs: domainFor falls back to
        // the name as typed, and `can` answers "false".
        if (quiet)
            return {};
        // Printed here so that callers only have to turn `ok` into an exit code.
        const auto error = vt::fp::dbus::decodeError(QDBusError(reply));
        err << "vantrel-fileproviderctl: " << method << ": " << error.domain() << " " << error.code();
        if (!error.localizedDescription().isEmpty())
            err << ": " << error.localizedDescription();
        err << "\n";
        err.flush();
        return {};
    }
    *ok = true;
    // The list may be empty even on success, so callers read it with value(0), which gives an
    // invalid QVariant where an index would be out of bounds.
    return reply.arguments();
}

// The identifier of the drive `name` stands for: an identifier, the drive's folder (as a path),
// its folder's name, or its display name when only one drive has it. Anything else as given,
// for the daemon to refuse.
QString domainFor(const QString &name)
{
    bool ok = false;
    const auto reply = call(QStringLiteral("ListDomains"), {}, &ok, 60000, true);
    // The name goes on unchanged, so that the command's own call, which is not quiet, reports the
    // failure.
    if (!ok)
        return name;
    const auto domains = QJsonDocument::fromJson(reply.value(0).toString().toUtf8()).array();
    QString byFolder;
    QStringList byName;
    // A relative name counts from the current folder, and cleaning drops trailing slashes and
    // dots: in /home/u, both "Drive/" and "./Drive" become /home/u/Drive. Symbolic links are not
    // resolved.
    const QString asPath = QDir::cleanPath(QDir::current().absoluteFilePath(name));
    for (const auto &v : domains) {
        const auto o = v.toObject();
        const QString id = o.value(QStringLiteral("identifier")).toString();
        // A match by identifier or folder path ends the search at once; name matches are only
        // remembered, since a later drive may still match in one of those stronger ways.
        if (id == name)
            return id;
        // A failed call leaves `folder` empty, which the test below skips, so the drive can still
        // be found by its name.
        bool stateOk = false;
        const auto state = call(QStringLiteral("DomainState"), {id}, &stateOk, 60000, true);
        const QString folder = QJsonDocument::fromJson(state.value(0).toString().toUtf8()).object().value(QStringLiteral("folder")).toString();
        if (!folder.isEmpty() && QDir::cleanPath(folder) == asPath)
            return id;
        if (o.value(QStringLiteral("folderName")).toString() == name)
            byFolder = id;
        if (o.value(QStringLiteral("displayName")).toString() == name)
            byName << id;
    }
    // Folder names are one per drive; display names may not be.
    if (!byFolder.isEmpty())
        return byFolder;
    // With two drives shown as "Team", the list holds two identifiers and "Team" is passed on as
    // typed rather than one being picked.
    return byName.size() == 1 ? byName.first() : name;
}

// Text that does not parse as JSON gives an empty string. Indented output ends with its own
// newline, so callers add none.
QString pretty(const QString &json)
{
    return QString::fromUtf8(QJsonDocument::fromJson(json.toUtf8()).toJson(QJsonDocument::Indented));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList a = app.arguments().mid(1);
    if (a.isEmpty() || a[0] == QLatin1String("-h") || a[0] == QLatin1String("--help"))
        return usage();
    const QString cmd = a.takeFirst();
    bool ok = false;
    // Counts the arguments after the command word, which was taken off above.
    auto need = [&](int n) { return a.size() >= n; };
    // The commands excluded here do not start with an existing drive: `list` takes none, `add`
    // brings a new identifier, `action` and `can` start with an action name and `replica` with a
    // path. In the other branches a[0] is already resolved.
    if (!a.isEmpty() && cmd != QLatin1String("list") && cmd != QLatin1String("add") && cmd != QLatin1String("action")
        && cmd != QLatin1String("can") && cmd != QLatin1String("replica"))
        a[0] = domainFor(a[0]);

    if (cmd == QLatin1String("list")) {
        const auto reply = call(QStringLiteral("ListDomains"), {}, &ok);
        if (!ok)
            return 1;
        const auto domains = QJsonDocument::fromJson(reply.value(0).toString().toUtf8()).array();
        for (const auto &v : domains) {
            const QString id = v.toObject().value(QStringLiteral("identifier")).toString();
            // A drive whose state can't be read still gets its row, with "-" as the phase and zero
            // counts; the call prints the error and the exit code stays 0.
            bool stateOk = false;
            const auto state = call(QStringLiteral("DomainState"), {id}, &stateOk);
            const auto o = QJsonDocument::fromJson(state.value(0).toString().toUtf8()).object();
            out << id << "\t" << v.toObject().value(QStringLiteral("displayName")).toString() << "\t"
                << (v.toObject().value(QStringLiteral("userEnabled")).toBool() ? "enabled" : "disabled") << "\t"
                << o.value(QStringLiteral("phase")).toString(QStringLiteral("-")) << "\titems " << o.value(QStringLiteral("items")).toInt()
                << "\tpending " << o.value(QStringLiteral("pending")).toArray().size() << "\t"
                << o.value(QStringLiteral("folder")).toString() << "\n";
            if (o.contains(QStringLiteral("lastError")))
                out << "\tlast error: " << o.value(QStringLiteral("lastError")).toString() << "\n";
        }
        return 0;
    }
    // The argument count is part of each branch's condition, so a command with too few arguments
    // falls through to the usage at the end. A name with spaces must be quoted, since only a[1] is
    // sent.
    if (cmd == QLatin1String("add") && need(2)) {
        call(QStringLiteral("AddDomain"), {a[0], a[1]}, &ok);
        return ok ? 0 : 1;
    }
    if (cmd == QLatin1String("remove") && need(1)) {
        // Dropping unsent files takes the explicit flag; without it the mode is 1, which keeps
        // them. The flag goes after the drive, because a[0] is read as the drive.
        const int mode = a.contains(QStringLiteral("--all")) ? 0 : 1;
        const auto reply = call(QStringLiteral("RemoveDomain"), {a[0], mode}, &ok);
        if (ok && !reply.value(0).toString().isEmpty())
            out << "unsent files kept in " << reply.value(0).toString() << "\n";
        return ok ? 0 : 1;
    }
    if ((cmd == QLatin1String("enable") || cmd == QLatin1String("disable")) && need(1)) {
        call(QStringLiteral("SetUserEnabled"), {a[0], cmd == QLatin1String("enable")}, &ok);
        return ok ? 0 : 1;
    }
    if (cmd == QLatin1String("signal") && need(1)) {
        // The container may be left out: value(1) then gives an empty string, where a[1] would be
        // out of bounds.
        call(QStringLiteral("SignalEnumerator"), {a[0], a.value(1)}, &ok);
        return ok ? 0 : 1;
    }
    if (cmd == QLatin1String("resolved") && need(2)) {
        // The error domain is fixed, so only the code is typed: "resolved Drive -1004" sends that
        // domain with -1004.
        call(QStringLiteral("SignalErrorResolved"), {a[0], QString::fromLatin1(vt::fp::fileProviderErrorDomain), a[1].toInt()}, &ok);
        return ok ? 0 : 1;
    }
    if (cmd == QLatin1String("reimport") && need(1)) {
        call(QStringLiteral("ReimportItems"), {a[0], QString()}, &ok);
        return ok ? 0 : 1;
    }
    if (cmd == QLatin1String("url") && need(1)) {
        const auto reply = call(QStringLiteral("UserVisibleURL"), {a[0], a.value(1)}, &ok);
        if (ok)
            out << QUrl(reply.value(0).toString()).toLocalFile() << "\n";
        return ok ? 0 : 1;
    }
    if (cmd == QLatin1String("progress") && need(1)) {
        // One call for each direction; if the second fails, the uploading line is still printed
        // and the exit code is 1.
        for (const char *kind : {"uploading", "downloading"}) {
            const auto reply = call(QStringLiteral("GlobalProgress"), {a[0], QString::fromLatin1(kind)}, &ok);
            if (!ok)
                return 1;
            const auto m = vt::fp::dbus::mapArgument(reply.value(0));
            out << kind << "\tfiles " << m.value(QStringLiteral("fileCompletedCount")).toLongLong() << "/"
                << m.value(QStringLiteral("fileTotalCount")).toLongLong() << "\n";
        }
        return 0;
    }
    if (cmd == QLatin1String("state") && need(1)) {
        const auto reply = call(QStringLiteral("DomainState"), {a[0]}, &ok);
        if (ok)
            out << pretty(reply.value(0).toString());
        return ok ? 0 : 1;
    }
    if ((cmd == QLatin1String("action") || cmd == QLatin1String("can")) && need(2)) {
        const QString action = actionIdentifier(a[0]);
        if (action.isEmpty()) {
            err << "vantrel-fileproviderctl: unknown action " << a[0] << "\n";
            err.flush();
            return usage();
        }
        // The service has its own working folder, so relative paths must be made absolute on this
        // side.
        QStringList paths;
        for (const QString &path : a.mid(1))
            paths << QDir::current().absoluteFilePath(path);
        if (cmd == QLatin1String("action")) {
            // All paths travel in one call, so the exit code speaks for the whole set, and the
            // wait is 600000 ms instead of the usual 60000.
            call(QStringLiteral("PerformActionOnPaths"), {action, paths}, &ok, actionTimeoutMs);
            return ok ? 0 : 1;
        }
        // The menu's rule: every item is on the server; a restore needs a folder or an archived file.
        bool applies = true;
        bool restorable = false;
        for (const QString &path : std::as_const(paths)) {
            // A path the service refuses makes the answer "false" without an error message, as a
            // menu asking this expects only one word.
            const auto reply = call(QStringLiteral("PathState"), {path}, &ok, 60000, true);
            const auto o = QJsonDocument::fromJson(reply.value(0).toString().toUtf8()).object();
            const auto info = o.value(QLatin1String("item")).toObject().value(QLatin1String("info")).toObject();
            // `ok` is overwritten for each path, but `applies` never returns to true, so one
            // unsuitable item decides the answer.
            applies = applies && ok && o.value(QLatin1String("kind")).toString() == QLatin1String("item");
            // One match is enough here: a frozen file chosen together with an ordinary one still
            // counts as restorable.
            restorable = restorable || info.value(QLatin1String("isFolder")).toBool()
                || info.value(QLatin1String("tier")).toString() == QLatin1String("frozen");
        }
        if (action == QLatin1String(actionNames[0].identifier))
            applies = applies && restorable;
        // Both answers exit with 0, so a script must read the word and not the exit code.
        out << (applies ? "true" : "false") << "\n";
        return 0;
    }
    if (cmd == QLatin1String("replica") && need(1)) {
        const auto reply = call(QStringLiteral("PathState"), {QDir::current().absoluteFilePath(a[0])}, &ok);
        if (ok)
            out << pretty(reply.value(0).toString());
        return ok ? 0 : 1;
    }
    return usage();
}
