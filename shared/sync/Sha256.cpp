/*
 * Computes SHA-256 digests with OpenSSL, either of bytes in memory or of a file read chunk by
 * chunk, and writes them as hex. The coroutine only moves the blocking file version to the compute
 * pool and awaits it. File errors are thrown as FileError, while a SHA-256 that OpenSSL cannot
 * provide ends the process through qFatal().
 */
#include "sync/Sha256.h"

#include "sync/FileError.h"
#include "async/WorkerPool.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace vt {

namespace {

// Frees the context on every way out, including the throw after a failed read.
struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd); // a close failure is of no consequence for a read-only file
    }
};

FileError errnoError(const QString &path, const char *what)
{
    // Copied first, because the string and strerror() calls below may change errno.
    const int e = errno;
    return FileError(path, e, QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path,
                                                              QString::fromLocal8Bit(std::strerror(e))));
}

} // namespace

Sha256Digest sha256Digest(QByteArrayView data)
{
    Sha256Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), out.data(), &length, EVP_sha256(), nullptr) != 1
        || length != out.size())
        qFatal("SHA-256 unavailable");
    return out;
}

QString sha256Hex(const Sha256Digest &digest)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(64);
    for (unsigned char b : digest) {
        // The high half of the byte comes first: 0xAF gives "a", then "f".
        out.append(QLatin1Char(hex[b >> 4]));
        out.append(QLatin1Char(hex[b & 0x0f]));
    }
    return out;
}

QString sha256HexBlocking(const QString &filePath, UploadProgress *progress)
{
    Descriptor file;
    const QByteArray native = QFile::encodeName(filePath);
    file.fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        throw errnoError(filePath, "cannot open");

    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
        qFatal("SHA-256 unavailable");

    std::unique_ptr<char[]> chunk(new char[hashChunkSize]);
    for (;;) {
        // Fill the chunk (a read may return less than asked), so each step is one 8 MiB chunk.
        qint64 filled = 0;
        // A file of 10 MiB takes a full chunk and then one of 2 MiB, which ends the loop as a
        // short chunk. One of exactly 16 MiB takes two full chunks and a third round that reads
        // nothing. An empty file never reaches the update and gets the digest of no bytes.
        while (filled < hashChunkSize) {
            const ssize_t n = ::read(file.fd, chunk.get() + filled, size_t(hashChunkSize - filled));
            if (n < 0) {
                // A signal interrupted the read before it delivered data; the same read is simply
                // made again.
                if (errno == EINTR)
                    continue;
                throw errnoError(filePath, "cannot read");
            }
            if (n == 0)
                break;
            filled += n;
        }
        if (filled == 0)
            break;
        EVP_DigestUpdate(digest.ctx, chunk.get(), size_t(filled));
        if (progress)
            progress->addCompletedUnitCount(filled);
        if (filled < hashChunkSize)
            break;
    }

    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.ctx, out.data(), &length);
    return sha256Hex(out);
}

QCoro::Task<QString> sha256Hex(QUrl fileURL, std::shared_ptr<UploadProgress> progress)
{
    const QString path = fileURL.toLocalFile();
    // Path and progress are captured by value, so the pool's work holds its own share of the
    // progress object while it runs.
    auto hashing = runOnPool(Pool::compute, [path, progress] { return sha256HexBlocking(path, progress.get()); });
    QString hex = co_await std::move(hashing);
    co_return hex;
}

} // namespace vt
