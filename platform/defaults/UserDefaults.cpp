/*
 * Keeps typed settings in memory and in one JSON file, with standard() as the instance shared by
 * the whole program. The public getters and setters go through read and write, which lock the
 * object's mutex, load the file on first use and then work on m_values. Each change rewrites the
 * whole file before the setter returns. The functions ending in Locked expect the caller to hold
 * m_mutex. The file is read once per object, so later edits by another program are not picked up.
 */
#include "defaults/UserDefaults.h"

#include "async/AtomicFile.h"
#include "foundation/Bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace vt {

namespace {

// On disk: {"<key>": {"type": "<type>", "value": <value>}}. Integers are decimal texts so
// that every 64-bit value survives; dates are ISO 8601 texts in UTC with milliseconds.
const char *typeName(UserDefaults::Type type)
{
    // These names are the file format: after renaming one, entries already saved under it would be
    // dropped on load.
    switch (type) {
    case UserDefaults::Type::string: return "string";
    case UserDefaults::Type::stringArray: return "stringArray";
    case UserDefaults::Type::date: return "date";
    case UserDefaults::Type::boolean: return "boolean";
    case UserDefaults::Type::integer: return "integer";
    case UserDefaults::Type::real: return "real";
    }
    return "";
}

std::optional<UserDefaults::Type> typeFromName(const QString &name)
{
    // Searching through typeName keeps both directions in step. A new type must be added to this
    // list too, or its saved entries would not load.
    for (auto t : {UserDefaults::Type::string, UserDefaults::Type::stringArray, UserDefaults::Type::date,
                   UserDefaults::Type::boolean, UserDefaults::Type::integer, UserDefaults::Type::real})
        if (name == QLatin1String(typeName(t)))
            return t;
    return std::nullopt;
}

bool valueFits(UserDefaults::Type type, const QJsonValue &v)
{
    // Dates and integers are only checked to be texts; their content is parsed by the getters. An
    // integer entry holding "12x" loads and typeOf reports it, yet integer() gives no value, while
    // a bare JSON number 12 is dropped here.
    switch (type) {
    case UserDefaults::Type::string: return v.isString();
    case UserDefaults::Type::date: return v.isString();
    case UserDefaults::Type::integer: return v.isString();
    case UserDefaults::Type::boolean: return v.isBool();
    case UserDefaults::Type::real: return v.isDouble();
    case UserDefaults::Type::stringArray: {
        if (!v.isArray())
            return false;
        const QJsonArray a = v.toArray();
        // An empty array passes, so an empty list survives saving and loading.
        return std::all_of(a.begin(), a.end(), [](const QJsonValue &e) { return e.isString(); });
    }
    }
    return false;
}

// Guards g_override only; the values of each object have their own mutex.
QMutex g_standardMutex;
std::shared_ptr<UserDefaults> g_override;

QString deliverableName()
{
    // Only the last suffix goes: a bundle at /opt/Tool.beta.app gives "Tool.beta".
    const QString name = QFileInfo(Bundle::main().path).completeBaseName();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/')))
        return QStringLiteral("defaults");
    return name;
}

} // namespace

// Does not touch the disk; the file is first read when a value is asked for or changed.
UserDefaults::UserDefaults(QString filePath) : m_path(std::move(filePath)) {}

QString UserDefaults::standardFilePath()
{
    // This variable names the folder itself, with no subfolder added. Otherwise
    // XDG_CONFIG_HOME=/tmp/c and a program called tool give /tmp/c/vantrel-tavisk/tool.json. A
    // variable set to nothing counts as unset.
    QString dir = qEnvironmentVariable("VANTREL_DEFAULTS_DIR");
    if (dir.isEmpty()) {
        QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (config.isEmpty())
            config = QDir::homePath() + QStringLiteral("/.config");
        dir = config + QStringLiteral("/vantrel-tavisk");
    }
    return dir + QLatin1Char('/') + deliverableName() + QStringLiteral(".json");
}

UserDefaults &UserDefaults::standard()
{
    QMutexLocker lock(&g_standardMutex);
    if (g_override)
        return *g_override;
    // Built on the first call that finds no override, so changing the environment after that does
    // not move the file.
    static UserDefaults defaults(standardFilePath());
    return defaults;
}

// A null pointer brings the real defaults back. References handed out by standard() for an
// override last only as long as something still owns that object.
void UserDefaults::setStandardForTesting(std::shared_ptr<UserDefaults> defaults)
{
    QMutexLocker lock(&g_standardMutex);
    g_override = std::move(defaults);
}

void UserDefaults::loadLocked() const
{
    if (m_loaded)
        return;
    // Set before the file is opened, so a missing or unreadable file counts as empty and is not
    // tried again.
    m_loaded = true;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const auto type = typeFromName(entry.value(QLatin1String("type")).toString());
        const QJsonValue value = entry.value(QLatin1String("value"));
        // An entry that does not fit its type is dropped rather than read as another.
        if (type && valueFits(*type, value))
            m_values.insert(it.key(), Value{*type, value});
    }
}

void UserDefaults::saveLocked() const
{
    // Built from memory alone, so entries dropped on load also leave the file at the next save.
    QJsonObject root;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        root.insert(it.key(), QJsonObject{{QStringLiteral("type"), QString::fromLatin1(typeName(it->type))},
                                          {QStringLiteral("value"), it->value}});
    const QString dir = QFileInfo(m_path).absolutePath();
    // Only a folder created here is limited to its owner; one that already exists keeps its
    // permissions.
    if (!QFileInfo::exists(dir)) {
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // A failed write leaves the old file; the values in memory stay as set.
    writeFileAtomically(m_path, QJsonDocument(root).toJson(QJsonDocument::Compact), 0600);
}

std::optional<QJsonValue> UserDefaults::read(const QString &key, Type type) const
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    const auto it = m_values.constFind(key);
    // No conversion between types: a key saved with setInteger reads as absent through string().
    if (it == m_values.cend() || it->type != type)
        return std::nullopt;
    return it->value;
}

void UserDefaults::write(const QString &key, Type type, QJsonValue value)
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    // Replaces the type along with the value, so the last setter used decides which getter
    // answers.
    m_values.insert(key, Value{type, std::move(value)});
    // Saving under the lock keeps the file in the same order as the changes when several threads
    // write.
    saveLocked();
}

// Lets a caller tell a missing key from one stored under another type, which the getters report
// alike.
std::optional<UserDefaults::Type> UserDefaults::typeOf(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return it->type;
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const auto v = read(key, Type::string);
    return v ? std::optional<QString>(v->toString()) : std::nullopt;
}

std::optional<QStringList> UserDefaults::stringArray(const QString &key) const
{
    const auto v = read(key, Type::stringArray);
    if (!v)
        return std::nullopt;
    // Needs no check per element: valueFits rejected mixed arrays on load, and setStringArray
    // stores only strings.
    QStringList list;
    for (const QJsonValue &e : v->toArray())
        list.append(e.toString());
    return list;
}

std::optional<QDateTime> UserDefaults::date(const QString &key) const
{
    const auto v = read(key, Type::date);
    if (!v)
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(v->toString(), Qt::ISODateWithMs);
    // Text that is not a valid date reads as no value.
    return t.isValid() ? std::optional<QDateTime>(t.toUTC()) : std::nullopt;
}

std::optional<bool> UserDefaults::boolean(const QString &key) const
{
    const auto v = read(key, Type::boolean);
    return v ? std::optional<bool>(v->toBool()) : std::nullopt;
}

std::optional<qint64> UserDefaults::integer(const QString &key) const
{
    const auto v = read(key, Type::integer);
    if (!v)
        return std::nullopt;
    bool ok = false;
    // The flag also catches overflow: "9223372036854775808" is one past the largest qint64 and
    // gives no value.
    const qint64 n = v->toString().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<double> UserDefaults::real(const QString &key) const
{
    const auto v = read(key, Type::real);
    return v ? std::optional<double>(v->toDouble()) : std::nullopt;
}

void UserDefaults::setString(const QString &key, const QString &value) { write(key, Type::string, value); }

void UserDefaults::setStringArray(const QString &key, const QStringList &value)
{
    write(key, Type::stringArray, QJsonArray::fromStringList(value));
}

void UserDefaults::setDate(const QString &key, const QDateTime &value)
{
    // The instant is kept but not the time zone: 14:00 at +02:00 is stored as 12:00:00.000Z and
    // read back in UTC.
    write(key, Type::date, value.toUTC().toString(Qt::ISODateWithMs));
}

void UserDefaults::setBoolean(const QString &key, bool value) { write(key, Type::boolean, value); }

// As text because many JSON readers use doubles, which cannot hold 9007199254740993 exactly.
void UserDefaults::setInteger(const QString &key, qint64 value) { write(key, Type::integer, QString::number(value)); }

void UserDefaults::setReal(const QString &key, double value) { write(key, Type::real, value); }

void UserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    // Removing an absent key leaves the file untouched.
    if (m_values.remove(key))
        saveLocked();
}

} // namespace vt
