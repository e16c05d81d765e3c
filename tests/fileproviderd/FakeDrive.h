/*
 * Plays a file provider's server and its extension in memory, so that a test needs neither a
 * network nor another process. Drive holds the records, a numbered change feed, counters and the
 * scripted answers; DriveExtension turns requests into changes of that state, and DriveEnumerator
 * reads it back as listings or as the changes since an anchor. Both share one Drive through a
 * shared_ptr that their queued tasks hold as well, so it lives until the last task is done. Its
 * mutex is not recursive: code that holds it must not call put, find or byName, which lock for
 * themselves.
 */
#pragma once

#include "fileprovider/Extension.h"
#include "fileprovider/Manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QThreadPool>
#include <QUuid>

#include <memory>

namespace vt::fpd::test {

using namespace vt::fp;

// A server in memory, with the answers a test scripts. Every entry point answers on a pool
// thread, as a real extension's tasks do.
struct Drive {
    // One file or folder on the server. An empty parent means the top level; item() and the
    // enumerator translate that to and from the root container. createItem fills the first five
    // fields by position, so their order matters.
    struct Record {
        QString id, parent, name;
        bool folder = false;
        QByteArray bytes;
        int version = 1;
        bool archived = false;
        QString file; // when set, the contents are this file's (large contents stay on disk)
        qint64 modified = 0; // seconds since the epoch; 0: the item has no date
    };
    mutable QMutex mutex;
    QMap<QString, Record> records;
    int cursor = 0;
    QList<std::pair<int, QString>> changes; // (sequence, id): the change feed
    // Counted when the request's task runs, before its outcome is known, so refused requests count
    // too.
    int fetches = 0, creates = 0, modifies = 0, deletes = 0;
    // Scripted answers.
    QList<Error> createFailures;
    // Taken from the front, one for each modification of a record that exists. A modification of
    // an unknown id leaves the list as it is.
    QList<Error> modifyFailures;
    // A refused rename or move is still answered as a success, but with the item under its old
    // name and parent.
    bool refuseRename = false;
    bool refuseDelete = false;
    bool expireAnchor = false; // the next change enumeration answers that its anchor expired
    QString tempDir;
    // The date that creations and changes of contents here give their item (0: none).
    qint64 writeStamp = 0;

    static bool ignored(const QString &name) { return name == QLatin1String(".DS_Store") || name.endsWith(QLatin1String(".tmp")); }

    // Adds a record, or replaces the one with the same id, and logs it in the feed, so that it
    // reaches the client as a change made on the server.
    void put(Record r)
    {
        QMutexLocker lock(&mutex);
        records.insert(r.id, r);
        changes.append({++cursor, r.id});
    }
    // Takes no lock, so the caller must hold the mutex. The entry names just the id: whether it
    // means an update or a deletion is decided when the feed is read, by whether the record still
    // exists.
    void changed(const QString &id) { changes.append({++cursor, id}); }

    // Takes no lock, so it needs either a copy of the record, as find() returns, or a live record
    // under the caller's lock.
    PlainItem item(const Record &r) const
    {
        PlainItem i;
        i.identifier = ItemIdentifier(r.id);
        i.parent = r.parent.isEmpty() ? ItemIdentifier::rootContainer() : ItemIdentifier(r.parent);
        i.name = r.name;
        i.type = r.folder ? ContentType::folder() : ContentType::data();
        i.size = r.file.isEmpty() ? r.bytes.size() : QFileInfo(r.file).size();
        i.caps = r.folder ? ItemCapabilities(111) : (r.archived ? ItemCapabilities(109) : ItemCapabilities(111));
        if (r.modified)
            i.modified = QDateTime::fromSecsSinceEpoch(r.modified);
        // A file at version 3 gives "v3" and "3". A folder at version 3 gives "folder" and "3", so
        // a rename of a folder changes the second part alone.
        i.version = {r.folder ? QByteArray("folder") : QByteArray("v") + QByteArray::number(r.version),
                     QByteArray::number(r.version)};
        return i;
    }
    std::optional<Record> find(const QString &id) const
    {
        QMutexLocker lock(&mutex);
        if (!records.contains(id))
            return std::nullopt;
        return records.value(id);
    }
    // The first match in the order of the ids, whatever its parent. A test that relies on it needs
    // names that are unique across the whole drive.
    std::optional<Record> byName(const QString &name) const
    {
        QMutexLocker lock(&mutex);
        for (const auto &r : records)
            if (r.name == name)
                return r;
        return std::nullopt;
    }
};

inline void later(std::function<void()> fn) { QThreadPool::globalInstance()->start(std::move(fn)); }

// Lists one container, or the entire drive for the working set. The tasks capture the drive and
// the container rather than this object, so it may be released before they run.
class DriveEnumerator final : public Enumerator {
public:
    DriveEnumerator(std::shared_ptr<Drive> drive, ItemIdentifier container) : m_drive(std::move(drive)), m_container(std::move(container)) {}
    void invalidate() override {}
    void enumerateItems(EnumerationObserverPtr observer, const Page &) override
    {
        later([d = m_drive, c = m_container, observer] {
            ItemList items;
            {
                QMutexLocker lock(&d->mutex);
                const bool workingSet = c == ItemIdentifier::workingSet();
                const QString parent = c == ItemIdentifier::rootContainer() ? QString() : c.rawValue();
                for (const auto &r : d->records)
                    if (workingSet || r.parent == parent)
                        items.append(std::make_shared<PlainItem>(d->item(r)));
            }
            // Called after the lock is released, so the observer may come back to the drive. The
            // whole listing is one page, and no next page is named.
            observer->didEnumerateItems(items);
            observer->finishEnumeratingUpToPage(std::nullopt);
        });
    }
    void enumerateChanges(ChangeObserverPtr observer, const SyncAnchor &from) override
    {
        later([d = m_drive, observer, from] {
            ItemList updated;
            QList<ItemIdentifier> deleted;
            int upTo;
            {
                QMutexLocker lock(&d->mutex);
                // Clears the flag while reading it, so one enumeration fails and the one after it
                // goes through.
                if (std::exchange(d->expireAnchor, false)) {
                    lock.unlock();
                    return observer->finishEnumeratingWithError(Error(ErrorCode::syncAnchorExpired));
                }
                const int since = from.toInt();
                // With the entries (1, a), (2, b), (3, a) and an anchor of 1, b and a are
                // reported. From 0, a is reported twice, both times in its present state. The
                // container is not consulted: the feed covers the whole drive.
                for (const auto &[seq, id] : d->changes) {
                    if (seq <= since)
                        continue;
                    if (d->records.contains(id))
                        updated.append(std::make_shared<PlainItem>(d->item(d->records.value(id))));
                    else
                        deleted.append(ItemIdentifier(id));
                }
                // Read under the same lock as the feed, so a change logged later has a higher
                // number and comes with the next enumeration.
                upTo = d->cursor;
            }
            if (!updated.isEmpty())
                observer->didUpdateItems(updated);
            if (!deleted.isEmpty())
                observer->didDeleteItemsWithIdentifiers(deleted);
            observer->finishEnumeratingChangesUpToSyncAnchor(QByteArray::number(upTo), false);
        });
    }
    void currentSyncAnchor(SyncAnchorHandler completion) override
    {
        later([d = m_drive, completion] {
            QMutexLocker lock(&d->mutex);
            completion(QByteArray::number(d->cursor));
        });
    }

private:
    std::shared_ptr<Drive> m_drive;
    ItemIdentifier m_container;
};

class DriveExtension final : public ReplicatedExtension {
public:
    DriveExtension(Domain domain, std::shared_ptr<Drive> drive) : m_domain(std::move(domain)), m_drive(std::move(drive)) {}

    void invalidate() override {}
    ProgressPtr item(const ItemIdentifier &, const Request &, ItemHandler completion) override
    {
        completion(nullptr, Error(ErrorCode::noSuchItem));
        return Progress::make();
    }
    EnumeratorPtr enumerator(const ItemIdentifier &container, const Request &) override
    {
        return std::make_shared<DriveEnumerator>(m_drive, container);
    }
    ProgressPtr fetchContents(const ItemIdentifier &id, const std::optional<ItemVersion> &, const Request &,
                              FetchContentsHandler completion) override
    {
        later([d = m_drive, id, completion] {
            auto r = d->find(id.rawValue());
            {
                QMutexLocker lock(&d->mutex);
                ++d->fetches;
            }
            if (!r)
                return completion(std::nullopt, nullptr, Error(ErrorCode::noSuchItem));
            if (r->archived)
                return completion(std::nullopt, nullptr,
                                  Error(ErrorCode::cannotSynchronize,
                                        {{QString::fromLatin1(localizedDescriptionKey), QStringLiteral("“%1” is in the archive.").arg(r->name)}}));
            // A new name for each fetch, so parallel fetches of one item do not write to the same
            // file. tempDir must name a writable folder before the first fetch.
            const QString path = d->tempDir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
            if (!r->file.isEmpty()) {
                QFile::copy(r->file, path);
            } else {
                QFile f(path);
                f.open(QIODevice::WriteOnly);
                f.write(r->bytes);
                f.close();
            }
            completion(QUrl::fromLocalFile(path), std::make_shared<PlainItem>(d->item(*r)), std::nullopt);
        });
        return Progress::make(100);
    }
    ProgressPtr createItem(const ItemPtr &tmpl, ItemFields, const std::optional<QUrl> &contents, CreateItemOptions,
                           const Request &, ItemChangeHandler completion) override
    {
        const QString name = tmpl->filename();
        // Answered on the calling thread and before the count, so a refused name leaves creates
        // unchanged.
        if (Drive::ignored(name)) {
            completion(nullptr, {}, false, Error(ErrorCode::excludedFromSync));
            return Progress::make();
        }
        const bool folder = tmpl->contentType() && tmpl->contentType()->conformsToDirectory();
        const QString parent = tmpl->parentItemIdentifier() == ItemIdentifier::rootContainer() ? QString() : tmpl->parentItemIdentifier().rawValue();
        QByteArray bytes;
        // Read before this method returns, so the task does not depend on the caller's file still
        // being there.
        if (contents) {
            QFile f(contents->toLocalFile());
            if (f.open(QIODevice::ReadOnly))
                bytes = f.readAll();
        }
        later([d = m_drive, name, folder, parent, bytes, completion] {
            std::optional<Error> failure;
            Drive::Record r;
            {
                QMutexLocker lock(&d->mutex);
                ++d->creates;
                if (!d->createFailures.isEmpty())
                    failure = d->createFailures.takeFirst();
                r = Drive::Record{QUuid::createUuid().toString(QUuid::WithoutBraces), parent, name, folder, bytes};
                r.modified = d->writeStamp;
                if (!failure) {
                    d->records.insert(r.id, r);
                    d->changed(r.id);
                }
            }
            if (failure)
                return completion(nullptr, {}, false, *failure);
            completion(std::make_shared<PlainItem>(d->item(r)), {}, false, std::nullopt);
        });
        return Progress::make(100);
    }
    ProgressPtr modifyItem(const ItemPtr &item, const ItemVersion &, ItemFields changed, const std::optional<QUrl> &contents,
                           ModifyItemOptions, const Request &, ItemChangeHandler completion) override
    {
        QByteArray bytes;
        if (changed.testFlag(ItemField::contents) && contents) {
            QFile f(contents->toLocalFile());
            if (f.open(QIODevice::ReadOnly))
                bytes = f.readAll();
        }
        const PlainItem local(*item);
        later([d = m_drive, local, changed, bytes, completion] {
            QMutexLocker lock(&d->mutex);
            ++d->modifies;
            auto it = d->records.find(local.identifier.rawValue());
            // Unlocked before the answer, here and below, so that a completion that uses the drive
            // does not deadlock.
            if (it == d->records.end())
                return lock.unlock(), completion(nullptr, {}, false, Error(ErrorCode::noSuchItem));
            if (!d->modifyFailures.isEmpty()) {
                const Error failure = d->modifyFailures.takeFirst();
                return lock.unlock(), completion(nullptr, {}, false, failure);
            }
            if (changed.testFlag(ItemField::contents)) {
                it->bytes = bytes;
                it->modified = d->writeStamp;
                ++it->version;
            }
            const bool moving = changed.testFlag(ItemField::filename) || changed.testFlag(ItemField::parentItemIdentifier);
            // A change of contents and name together raises the version twice, for example from 1
            // to 3.
            if (moving && !d->refuseRename) {
                it->name = local.name;
                it->parent = local.parent == ItemIdentifier::rootContainer() ? QString() : local.parent.rawValue();
                ++it->version;
            }
            // Logged even when a refused rename changed nothing, so the next enumeration reports
            // the old name again.
            d->changed(it->id);
            const PlainItem answer = d->item(*it);
            lock.unlock();
            completion(std::make_shared<PlainItem>(answer), {}, false, std::nullopt);
        });
        return Progress::make(100);
    }
    ProgressPtr deleteItem(const ItemIdentifier &id, const ItemVersion &, DeleteItemOptions, const Request &,
                           ErrorHandler completion) override
    {
        later([d = m_drive, id, completion] {
            {
                QMutexLocker lock(&d->mutex);
                ++d->deletes;
                // A refusal is answered as success; the item comes back through the change feed.
                if (!d->refuseDelete) {
                    // The list grows while it is walked by index: a folder adds its children, and
                    // they add theirs. Each removed id gets its own feed entry, so the client
                    // hears of the descendants too. An unknown id is logged as well and is
                    // reported as deleted.
                    QList<QString> gone{id.rawValue()};
                    for (qsizetype i = 0; i < gone.size(); ++i)
                        for (const auto &r : d->records)
                            if (r.parent == gone[i])
                                gone.append(r.id);
                    for (const auto &g : gone) {
                        d->records.remove(g);
                        d->changed(g);
                    }
                } else {
                    d->changed(id.rawValue());
                }
            }
            completion(std::nullopt);
        });
        return Progress::make(1);
    }

private:
    Domain m_domain;
    std::shared_ptr<Drive> m_drive;
};

} // namespace vt::fpd::test
