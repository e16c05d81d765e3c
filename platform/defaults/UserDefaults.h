#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vt {

// A deliverable's own typed key-value store, kept in one JSON file that is replaced whole on
// every change. Each value keeps its type: a read of another type answers none. Every single
// read or write is atomic and may come from any thread.
class UserDefaults {
public:
    enum class Type { string, stringArray, date, boolean, integer, real };

    // The store kept in `filePath`; the file is read on first use.
    explicit UserDefaults(QString filePath);

    // This deliverable's store: "<name>.json" in $VANTREL_DEFAULTS_DIR, else
    // $XDG_CONFIG_HOME/vantrel-tavisk, else ~/.config/vantrel-tavisk, where <name> is the
    // main bundle's base name.
    static UserDefaults &standard();
    // Tests put their own store in place; null goes back to the deliverable's.
    static void setStandardForTesting(std::shared_ptr<UserDefaults> defaults);
    static QString standardFilePath();

    const QString &filePath() const { return m_path; }

    std::optional<QString> string(const QString &key) const;
    std::optional<QStringList> stringArray(const QString &key) const;
    std::optional<QDateTime> date(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> real(const QString &key) const;
    std::optional<Type> typeOf(const QString &key) const;
    bool contains(const QString &key) const { return typeOf(key).has_value(); }

    void setString(const QString &key, const QString &value);
    void setStringArray(const QString &key, const QStringList &value);
    void setDate(const QString &key, const QDateTime &value);
    void setBoolean(const QString &key, bool value);
    void setInteger(const QString &key, qint64 value);
    void setReal(const QString &key, double value);
    void remove(const QString &key);

private:
    struct Value {
        Type type;
        QJsonValue value;
    };

    std::optional<QJsonValue> read(const QString &key, Type type) const;
    void write(const QString &key, Type type, QJsonValue value);
    void loadLocked() const;
    void saveLocked() const;

    QString m_path;
    mutable QMutex m_mutex;
    mutable bool m_loaded = false;
    mutable QHash<QString, Value> m_values;
};

} // namespace vt
