/*
 * Keeps the list of registered domains in process and answers the calls that managers and callers
 * make on it. A manager holds only a weak link to the system and forwards its calls there, where
 * they are recorded, may be answered with a preset failure, and otherwise turn into a signal, a
 * lookup or a change of the registry. The domains, folder names, managers, progress objects,
 * failures and recorded calls share one mutex, which is released before signals, handlers or
 * providers run, so that these may call back in. A change to the registry is made in memory first,
 * then saveRegistry hands a JSON snapshot to a background writer, and the constructor reads that
 * file back.
 */
#include "fileprovider/InProcessSystem.h"

#include "async/AtomicFile.h"
#include "async/WorkerPool.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace vt::fp {

namespace {

// Holds the system weakly, so a manager that someone keeps does not keep the system alive. Each
// forwarded call locks the link, and the resulting shared pointer keeps the system alive until the
// call returns. Once the system is gone, calls with a handler answer domainNotFound through it.
class InProcessManager final : public Manager {
public:
    InProcessManager(std::weak_ptr<InProcessSystem> system, Domain domain)
        : m_system(std::move(system)), m_domain(std::move(domain))
    {
    }

    Domain domain() const override { return m_domain; }

    void signalEnumerator(const ItemIdentifier &container, ErrorHandler completion) override
    {
        if (auto s = m_system.lock())
            return s->managerSignalEnumerator(m_domain.identifier(), container, std::move(completion));
        completion(Error(ErrorCode::domainNotFound));
    }
    // Has no handler to report through, so errors are thrown, both here and from the system's
    // side.
    QUrl temporaryDirectoryURL() override
    {
        if (auto s = m_system.lock())
            return s->managerTemporaryDirectory(m_domain.identifier());
        throw Error(ErrorCode::domainNotFound);
    }
    void signalErrorResolved(const Error &error, ErrorHandler completion) override
    {
        if (auto s = m_system.lock())
            return s->managerSignalErrorResolved(m_domain.identifier(), error, std::move(completion));
        completion(Error(ErrorCode::domainNotFound));
    }
    void reimportItems(const ItemIdentifier &below, ErrorHandler completion) override
    {
        if (auto s = m_system.lock())
            return s->managerReimport(m_domain.identifier(), below, std::move(completion));
        completion(Error(ErrorCode::domainNotFound));
    }
    void getUserVisibleURL(const ItemIdentifier &item, URLHandler completion) override
    {
        if (auto s = m_system.lock())
            return s->managerUserVisibleURL(m_domain.identifier(), item, std::move(completion));
        completion(std::nullopt, Error(ErrorCode::domainNotFound));
    }
    // Without a system the caller still gets a Progress object, but a fresh one on each call that
    // nothing here updates.
    ProgressPtr globalProgress(ProgressKind kind) override
    {
        if (auto s = m_system.lock())
            return s->managerGlobalProgress(m_domain.identifier(), kind);
        return Progress::make();
    }

private:
    std::weak_ptr<InProcessSystem> m_system;
    Domain m_domain;
};

// One key per domain and direction: for domain "a", uploading gives "a", a newline and "^", and
// downloading ends in "v" instead. removeDomain builds the same two keys to drop the slots, so
// both uses must go through here.
QString progressKey(const QString &domainId, ProgressKind kind)
{
    return domainId + (kind == ProgressKind::uploading ? QStringLiteral("\n^") : QStringLiteral("\nv"));
}

} // namespace

// Keeps "domains.json" at the latest registry without making the caller wait for the disk:
// snapshots are written on a worker, a newer one replaces one not yet written, an older one
// never lands after a newer one, and what is still pending is written when the writer goes.
class InProcessSystem::RegistryWriter {
public:
    explicit RegistryWriter(QString path) : m_state(std::make_shared<State>())
    {
        m_state->path = std::move(path);
    }
    ~RegistryWriter() { m_state->writePending(); }

    // Only queues: the new snapshot takes the place of one still waiting, and a worker is started
    // only if none is draining. If B and C arrive while A is being written, C replaces B, and the
    // same worker writes C next; B never reaches the disk.
    void write(QByteArray data)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->next = std::move(data);
        ++m_state->latest;
        if (m_state->draining)
            return;
        m_state->draining = true;
        threadPool(Pool::compute)->start([state = m_state] { state->drain(); });
    }

private:
    // Shared with the worker, which may still run when the writer is gone (with nothing left to write).
    struct State {
        QString path;
        // Held only for the exchange of data, never during a disk write, so that write() does not
        // wait for the disk.
        QMutex mutex; // next, latest, draining
        std::optional<QByteArray> next;
        quint64 latest = 0;
        bool draining = false;
        QMutex writing; // one write at a time; written
        quint64 written = 0;

        // False when nothing was pending.
        bool writePending()
        {
            QByteArray data;
            quint64 number = 0;
            {
                // The snapshot and its number are taken under one lock, so that they belong
                // together.
                QMutexLocker lock(&mutex);
                if (!next)
                    return false;
                data = *std::exchange(next, std::nullopt);
                number = latest;
            }
            // The worker and the writer's destructor can both get here, and the one that took its
            // snapshot first may come second. If the worker took number 4 and the destructor took
            // and wrote number 5 before it, written is 5 and number 4 is dropped.
            QMutexLocker lock(&writing);
            if (number > written) {
                writeFileAtomically(path, data);
                written = number;
            }
            return true;
        }
        void drain()
        {
            for (;;) {
                {
                    // Finding nothing to write and clearing draining must happen under the same
                    // lock. Otherwise a write() in between would see a worker still draining,
                    // start none, and leave its snapshot waiting.
                    QMutexLocker lock(&mutex);
                    if (!next) {
                        draining = false;
                        return;
                    }
                }
                writePending();
            }
        }
    };
    std::shared_ptr<State> m_state;
};

// The writer's path is built from the member m_stateDirectory, as the parameter has been moved
// from by then; the member must therefore stay declared before m_registryWriter. The directory is
// created and limited to its owner before the registry is read.
InProcessSystem::InProcessSystem(QString stateDirectory)
    : m_stateDirectory(std::move(stateDirectory)),
      m_registryWriter(std::make_unique<RegistryWriter>(m_stateDirectory + QStringLiteral("/domains.json")))
{
    QDir().mkpath(m_stateDirectory);
    QFile::setPermissions(m_stateDirectory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    loadRegistry();
}

// Defined here because RegistryWriter is a complete type only in this file, and the unique_ptr
// needs that to delete it.
InProcessSystem::~InProcessSystem() = default;

// For example, "a.b/c" becomes "a%2Eb%2Fc". A "%" in the identifier is encoded too, so two
// identifiers cannot end in the same name. domainStateDirectory relies on this to give each domain
// its own directory.
QString InProcessSystem::fileNameForIdentifier(const QString &identifier)
{
    // Percent-encoding that also encodes "." leaves no separator and no "." or ".." name,
    // and stays one-to-one.
    return QString::fromLatin1(QUrl::toPercentEncoding(identifier, QByteArray(), QByteArray(".")));
}

// Turns a display name into the name of a single folder of at most 255 UTF-8 bytes, the suffix
// included. "a/b" with number 2 gives "a-b 2"; a number of 1 or less adds no suffix. The fallback
// is used when nothing is left of the display name, and is not filtered the way the display name
// is.
QString InProcessSystem::folderNameFor(const QString &displayName, const QString &fallback, int number)
{
    QString name;
    // Goes by code points, not UTF-16 units, so that a character outside the basic plane stays
    // whole. Control characters and the Unicode line and paragraph separators are dropped.
    for (const char32_t c : displayName.toUcs4()) {
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029)
            continue;
        name.append(c == U'/' ? QStringLiteral("-") : QString::fromUcs4(&c, 1));
    }
    name = name.trimmed();
    // Trims again after each dot, so that ". .x" also ends as "x". A name of dots alone, such as
    // "..", becomes empty and gives way to the fallback.
    while (name.startsWith(QLatin1Char('.')))
        name = name.mid(1).trimmed();
    if (name.isEmpty())
        name = fallback;
    const QString suffix = number > 1 ? QStringLiteral(" %1").arg(number) : QString();
    // The suffix is kept whole and the name gives way: " 2" takes two bytes and leaves 253 for the
    // name.
    const qsizetype room = 255 - suffix.toUtf8().size();
    if (name.toUtf8().size() > room) {
        QString cut;
        qsizetype bytes = 0;
        // Cuts between code points while counting UTF-8 bytes, so no character is split. The cut
        // may leave a space at the end, which the trim below removes before the suffix is added.
        for (const char32_t c : name.toUcs4()) {
            const QString one = QString::fromUcs4(&c, 1);
            bytes += one.toUtf8().size();
            if (bytes > room)
                break;
            cut += one;
        }
        name = cut.trimmed();
    }
    return name + suffix;
}

QString InProcessSystem::folderName(const QString &identifier) const
{
    QMutexLocker lock(&m_mutex);
    return m_folderNames.value(identifier);
}

// Does nothing for an unregistered domain or an unchanged name, which also spares a write of the
// registry. The inner scope ends the lock first, because saveRegistry takes m_mutex itself.
void InProcessSystem::setFolderName(const QString &identifier, const QString &name)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_folderNames.value(identifier) == name || !std::any_of(m_domains.cbegin(), m_domains.cend(), [&](const Domain &d) {
                return d.identifier() == identifier;
            }))
            return;
        m_folderNames.insert(identifier, name);
    }
    saveRegistry();
}

// Also lists the folder of a domain whose removal has not finished: its name leaves m_folderNames
// only at the end of removeDomain.
QStringList InProcessSystem::folderNamesExcept(const QString &identifier) const
{
    QMutexLocker lock(&m_mutex);
    QStringList names;
    for (auto it = m_folderNames.cbegin(); it != m_folderNames.cend(); ++it)
        if (it.key() != identifier)
            names << it.value();
    return names;
}

QString InProcessSystem::domainStateDirectory(const QString &identifier) const
{
    return m_stateDirectory + QStringLiteral("/domains/") + fileNameForIdentifier(identifier);
}

void InProcessSystem::record(ManagerCall call)
{
    QMutexLocker lock(&m_mutex);
    m_calls.append(std::move(call));
}

// A failure set with setFailure stays in force for later calls of that kind until it is set to
// nullopt.
OptionalError InProcessSystem::failureFor(ManagerCall::Kind kind) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_failures.constFind(int(kind));
    if (it == m_failures.constEnd())
        return std::nullopt;
    return *it;
}

void InProcessSystem::setFailure(ManagerCall::Kind kind, OptionalError error)
{
    QMutexLocker lock(&m_mutex);
    if (error)
        m_failures.insert(int(kind), *error);
    else
        m_failures.remove(int(kind));
}

QList<ManagerCall> InProcessSystem::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

void InProcessSystem::clearCalls()
{
    QMutexLocker lock(&m_mutex);
    m_calls.clear();
}

bool InProcessSystem::knows(const QString &domainId) const
{
    QMutexLocker lock(&m_mutex);
    for (const auto &d : m_domains)
        if (d.identifier() == domainId)
            return true;
    return false;
}

QList<Domain> InProcessSystem::domains() const
{
    QMutexLocker lock(&m_mutex);
    return m_domains;
}

std::optional<Domain> InProcessSystem::domain(const QString &identifier) const
{
    QMutexLocker lock(&m_mutex);
    for (const auto &d : m_domains)
        if (d.identifier() == identifier)
            return d;
    return std::nullopt;
}

// Saves and signals only when the value really changes; an unknown domain or a repeated value has
// no effect.
void InProcessSystem::setUserEnabled(const QString &identifier, bool enabled)
{
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        for (auto &d : m_domains) {
            if (d.identifier() == identifier && d.userEnabled() != enabled) {
                d.setUserEnabled(enabled);
                changed = true;
            }
        }
    }
    if (!changed)
        return;
    saveRegistry();
    emit userEnabledChanged(identifier, enabled);
}

void InProcessSystem::setUserVisibleURLResolver(URLResolver resolver)
{
    QMutexLocker lock(&m_mutex);
    m_resolver = std::move(resolver);
}

void InProcessSystem::setPreservedFilesProvider(PreservedFilesProvider provider)
{
    QMutexLocker lock(&m_mutex);
    m_preserved = std::move(provider);
}

// Returns null for a domain that is not registered. m_managers holds weak pointers, so callers
// share one manager per domain as long as someone keeps it, and a new one is made after that. The
// system must itself be owned by a shared_ptr, or weak_from_this gives the manager an empty link.
ManagerPtr InProcessSystem::managerFor(const Domain &domain)
{
    QMutexLocker lock(&m_mutex);
    bool registered = false;
    for (const auto &d : m_domains)
        registered = registered || d.identifier() == domain.identifier();
    if (!registered)
        return nullptr;
    if (auto existing = m_managers.value(domain.identifier()).lock())
        return existing;
    auto manager = std::make_shared<InProcessManager>(weak_from_this(), domain);
    m_managers.insert(domain.identifier(), manager);
    return manager;
}

void InProcessSystem::getDomains(DomainsHandler completion)
{
    // Recorded before the failure is looked up, so calls() also lists calls that were made to
    // fail. The other recorded calls keep the same order.
    record({ManagerCall::getDomains, {}, {}, {}, 0, 0});
    if (auto failure = failureFor(ManagerCall::getDomains))
        return completion({}, failure);
    completion(domains(), std::nullopt);
}

// Adding a known identifier succeeds too, but emits no domainAdded. An empty identifier is
// refused, as loadRegistry skips entries without one.
void InProcessSystem::addDomain(const Domain &domain, ErrorHandler completion)
{
    record({ManagerCall::addDomain, domain.identifier(), {}, {}, 0, 0});
    if (auto failure = failureFor(ManagerCall::addDomain))
        return completion(failure);
    if (domain.identifier().isEmpty())
        return completion(Error(CocoaErrorCode::featureUnsupported));
    bool added = true;
    {
        QMutexLocker lock(&m_mutex);
        for (auto &d : m_domains) {
            if (d.identifier() == domain.identifier()) {
                // Adding a known domain again updates its name.
                Domain updated(domain.identifier(), domain.displayName());
                // The user's choice belongs to the registry: it is carried over from the stored
                // entry and not taken from the caller's object.
                updated.setUserEnabled(d.userEnabled());
                d = updated;
                added = false;
            }
        }
        if (added)
            m_domains.append(Domain(domain.identifier(), domain.displayName()));
    }
    saveRegistry();
    if (added)
        emit domainAdded(domain.identifier());
    completion(std::nullopt);
}

// Works in two steps. The domain leaves the list at once, so that manager calls checking knows()
// answer domainNotFound; the folder name, the saved registry, the tmp directory and the signal
// follow in finish, after the provider has kept the files.
void InProcessSystem::removeDomain(const Domain &domain, RemoveDomainMode mode, URLHandler completion)
{
    record({ManagerCall::removeDomain, domain.identifier(), {}, {}, 0, int(mode)});
    if (auto failure = failureFor(ManagerCall::removeDomain))
        return completion(std::nullopt, failure);
    std::optional<Domain> removed;
    PreservedFilesProvider preserved;
    {
        QMutexLocker lock(&m_mutex);
        for (qsizetype i = 0; i < m_domains.size(); ++i) {
            if (m_domains[i].identifier() == domain.identifier()) {
                removed = m_domains.takeAt(i);
                break;
            }
        }
        // Managers already handed out live on with their holders; only the entry for reuse goes,
        // so a domain added again gets a new one.
        m_managers.remove(domain.identifier());
        m_progress.remove(progressKey(domain.identifier(), ProgressKind::uploading));
        m_progress.remove(progressKey(domain.identifier(), ProgressKind::downloading));
        // Copied under the lock and called after it, as the provider may take long or call back
        // into the system.
        preserved = m_preserved;
    }
    if (!removed)
        return completion(std::nullopt, Error(ErrorCode::domainNotFound));
    // The removal ends once the unsent files are kept, which may take a while and happen on
    // another thread; the system stays alive for it.
    const QString id = domain.identifier();
    // Runs on whatever thread the provider calls it from, so it takes the lock again. keepAlive is
    // what makes the captured this valid by then.
    auto finish = [this, keepAlive = weak_from_this().lock(), id, completion](std::optional<QUrl> kept) {
        {
            // Its folder's name is free for others once it is gone, unless it came back meanwhile.
            QMutexLocker lock(&m_mutex);
            if (!std::any_of(m_domains.cbegin(), m_domains.cend(), [&](const Domain &d) { return d.identifier() == id; }))
                m_folderNames.remove(id);
        }
        saveRegistry();
        // Only the temporary files go; the rest of the domain's state directory is left in place.
        QDir(domainStateDirectory(id) + QStringLiteral("/tmp")).removeRecursively();
        emit domainRemoved(id);
        // Added again while its files were kept: listeners open it afresh.
        if (knows(id))
            emit domainAdded(id);
        completion(kept, std::nullopt);
    };
    if (mode == RemoveDomainMode::preserveDirtyUserData && preserved)
        return preserved(*removed, std::move(finish));
    // With nothing to preserve, or no provider set, the removal ends before this call returns, and
    // the handler gets no URL.
    finish(std::nullopt);
}

// The handler's success says that the signal was emitted, not that a listener has finished what it
// does about it.
void InProcessSystem::managerSignalEnumerator(const QString &domainId, const ItemIdentifier &container,
                                              ErrorHandler completion)
{
    record({ManagerCall::signalEnumerator, domainId, container, {}, 0, 0});
    if (auto failure = failureFor(ManagerCall::signalEnumerator))
        return completion(failure);
    if (!knows(domainId))
        return completion(Error(ErrorCode::domainNotFound));
    emit enumeratorSignalled(domainId, container.rawValue());
    completion(std::nullopt);
}

QUrl InProcessSystem::managerTemporaryDirectory(const QString &domainId)
{
    record({ManagerCall::temporaryDirectory, domainId, {}, {}, 0, 0});
    if (auto failure = failureFor(ManagerCall::temporaryDirectory))
        throw *failure;
    if (!knows(domainId))
        throw Error(ErrorCode::domainNotFound);
    // Made again on each call, since removeDomain deletes it. Only the owner may enter or read it.
    const QString dir = domainStateDirectory(domainId) + QStringLiteral("/tmp");
    if (!QDir().mkpath(dir))
        throw Error(ErrorCode::cannotSynchronize,
                    {{QLatin1String(localizedDescriptionKey), QStringLiteral("Cannot create %1").arg(dir)}});
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return QUrl::fromLocalFile(dir);
}

void InProcessSystem::managerSignalErrorResolved(const QString &domainId, const Error &error, ErrorHandler completion)
{
    record({ManagerCall::signalErrorResolved, domainId, {}, error.domain(), error.code(), 0});
    if (auto failure = failureFor(ManagerCall::signalErrorResolved))
        return completion(failure);
    if (!knows(domainId))
        return completion(Error(ErrorCode::domainNotFound));
    emit errorResolved(domainId, error.domain(), error.code());
    completion(std::nullopt);
}

void InProcessSystem::managerReimport(const QString &domainId, const ItemIdentifier &below, ErrorHandler completion)
{
    record({ManagerCall::reimportItems, domainId, below, {}, 0, 0});
    if (auto failure = failureFor(ManagerCall::reimportItems))
        return completion(failure);
    if (!knows(domainId))
        return completion(Error(ErrorCode::domainNotFound));
    emit reimportRequested(domainId, below.rawValue());
    completion(std::nullopt);
}

// The resolver is copied under the lock and runs without it; from then on it alone answers the
// handler. With no resolver set, the answer is noSuchItem.
void InProcessSystem::managerUserVisibleURL(const QString &domainId, const ItemIdentifier &item, URLHandler completion)
{
    record({ManagerCall::userVisibleURL, domainId, item, {}, 0, 0});
    if (auto failure = failureFor(ManagerCall::userVisibleURL))
        return completion(std::nullopt, failure);
    if (!knows(domainId))
        return completion(std::nullopt, Error(ErrorCode::domainNotFound));
    URLResolver resolver;
    {
        QMutexLocker lock(&m_mutex);
        resolver = m_resolver;
    }
    if (!resolver)
        return completion(std::nullopt, Error(ErrorCode::noSuchItem));
    resolver(domainId, item, std::move(completion));
}

// The slot is made on first use, and later calls return the same object until removeDomain drops
// it, so callers of one domain and kind share one progress.
ProgressPtr InProcessSystem::managerGlobalProgress(const QString &domainId, ProgressKind kind)
{
    record({ManagerCall::globalProgress, domainId, {}, {}, 0, int(kind)});
    QMutexLocker lock(&m_mutex);
    auto &slot = m_progress[progressKey(domainId, kind)];
    if (!slot)
        slot = Progress::make();
    return slot;
}

void InProcessSystem::saveRegistry()
{
    // Taken and queued under one lock, so that the snapshots reach the writer in order.
    QMutexLocker lock(&m_mutex);
    QJsonArray list;
    for (const auto &d : std::as_const(m_domains)) {
        QJsonObject o{{QStringLiteral("identifier"), d.identifier()},
                      {QStringLiteral("displayName"), d.displayName()},
                      {QStringLiteral("userEnabled"), d.userEnabled()}};
        if (const QString folder = m_folderNames.value(d.identifier()); !folder.isEmpty())
            o[QStringLiteral("folderName")] = folder;
        list.append(o);
    }
    // Calling this with m_mutex held costs no disk time, as write() only queues. The locks are
    // taken in the order m_mutex, then the writer's mutex; the worker never takes m_mutex.
    m_registryWriter->write(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// A file that cannot be opened leaves the registry empty, and so does text that is not a JSON
// array. A stored folder name counts only if folderNameFor returns it unchanged: "a/b" would come
// back as "a-b", so it is ignored while its domain is still loaded.
void InProcessSystem::loadRegistry()
{
    QFile file(m_stateDirectory + QStringLiteral("/domains.json"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const auto list = QJsonDocument::fromJson(file.readAll()).array();
    QMutexLocker lock(&m_mutex);
    for (const auto &v : list) {
        const auto o = v.toObject();
        const QString id = o.value(QStringLiteral("identifier")).toString();
        if (id.isEmpty())
            continue;
        Domain d(id, o.value(QStringLiteral("displayName")).toString());
        // An entry whose value is missing or not a boolean counts as enabled.
        d.setUserEnabled(o.value(QStringLiteral("userEnabled")).toBool(true));
        m_domains.append(d);
        // Only a name that is one folder below the root, whoever wrote the file.
        if (const QString folder = o.value(QStringLiteral("folderName")).toString();
            !folder.isEmpty() && folder == folderNameFor(folder, QString()))
            m_folderNames.insert(id, folder);
    }
}

} // namespace vt::fp
