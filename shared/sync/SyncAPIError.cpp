/*
 * Builds the failures the sync client throws and chooses the sentence a user reads for each. A
 * factory function sets the fields its kind needs and only then renders errorDescription() into
 * m_what, so that what() can return a pointer to bytes the object itself owns. For a server
 * failure the sentence comes from message(), which tests the code against rows from top to bottom:
 * mostly exact codes first, broad prefix and suffix rows near the end, and a general sentence for
 * what is left. The other kinds have one fixed sentence each.
 */
#include "sync/SyncAPIError.h"

#include <initializer_list>

namespace vt {

namespace {

// Slash, backslash, colon, asterisk, question mark, quotation mark, less-than, greater-than,
// vertical bar, each after one space.
const QString &characterList()
{
    // The leading space lets the list follow "allow:" or "Avoid" directly. It is built once and
    // lives until the program ends, which makes returning a reference valid.
    static const QString list = QStringLiteral(" / \\ : * ? \" < > |");
    return list;
}

// Compares whole codes and respects case: "viewer" does not match "viewer_read_only", which is why
// both are listed where both are meant.
bool isOneOf(const QString &code, std::initializer_list<const char *> texts)
{
    for (const char *t : texts)
        if (code == QLatin1String(t))
            return true;
    return false;
}

} // namespace

// Sets the kind and leaves m_what empty. A new factory must fill m_what before it returns, or
// what() has no text to give.
SyncAPIError::SyncAPIError(Case c) : m_case(c) {}

// The cause is kept for callers that want to look at it and does not affect the sentence. It may
// be null, so test underlying() before rethrowing it.
SyncAPIError SyncAPIError::unreachable(std::exception_ptr underlying)
{
    SyncAPIError e(Case::unreachable);
    e.m_underlying = std::move(underlying);
    e.m_what = e.errorDescription().toUtf8();
    return e;
}

SyncAPIError SyncAPIError::server(int status, QString code, std::optional<RemoteItem> current)
{
    SyncAPIError e(Case::server);
    e.m_status = status;
    e.m_code = std::move(code);
    e.m_current = std::move(current);
    // Must come after m_code is set, because errorDescription() reads it. Rendered earlier, every
    // server failure would get the general last sentence of message(). The status has no influence
    // on the text.
    e.m_what = e.errorDescription().toUtf8();
    return e;
}

// Status and code keep their defaults, 0 and empty. Code that needs a number for this kind has to
// supply it, as SyncAPI::reportFailure() does with 401.
SyncAPIError SyncAPIError::notSignedIn()
{
    SyncAPIError e(Case::notSignedIn);
    e.m_what = e.errorDescription().toUtf8();
    return e;
}

// SyncAPI::send() makes this kind from a 410 or from the code "resync_required", so callers can
// test the kind and need not compare codes.
SyncAPIError SyncAPIError::resyncRequired()
{
    SyncAPIError e(Case::resyncRequired);
    e.m_what = e.errorDescription().toUtf8();
    return e;
}

QString SyncAPIError::errorDescription() const
{
    // Each kind returns inside the switch, and there is no default, which lets a compiler warn
    // when a new kind is added without a sentence. The return after it serves only a value outside
    // the enum.
    switch (m_case) {
    case Case::unreachable:
        return QStringLiteral("Vantrel is not reachable right now.");
    case Case::server:
        return message(m_code);
    case Case::notSignedIn:
        return QStringLiteral("Sign in to Vantrel Tavisk to sync.");
    case Case::resyncRequired:
        return QStringLiteral("The drive needs to refresh its file list.");
    }
    return {};
}

QString SyncAPIError::message(const QString &code)
{
    // Order matters: the first matching row wins, and the "name_" prefix row must come after
    // the named name codes and before the "_invalid"/"_required" suffix row.
    if (code == QLatin1String("not_member"))
        return QStringLiteral("You are no longer a member of this organization.");
    if (code == QLatin1String("rollout_off"))
        return QStringLiteral("Vantrel Files is not available for this organization yet.");
    if (code == QLatin1String("space_closed"))
        return QStringLiteral("This organization's Vantrel Files space is closed.");
    if (code == QLatin1String("not_enabled"))
        return QStringLiteral("Vantrel Files is not switched on for this organization.");
    if (code == QLatin1String("name_conflict"))
        return QStringLiteral("An item with this name already exists in this folder (names ignore upper/lower case).");
    if (code == QLatin1String("name_too_long"))
        return QStringLiteral("This name is too long. Use a shorter name.");
    if (code == QLatin1String("name_reserved"))
        return QStringLiteral("This name is reserved by Mac or Windows. Choose a different name.");
    if (code == QLatin1String("name_empty"))
        return QStringLiteral("The name cannot be empty.");
    if (code == QLatin1String("name_invalid_characters"))
        return QStringLiteral("This name has characters Mac or Windows do not allow:") + characterList();
    if (code == QLatin1String("name_trailing_space_or_dot"))
        return QStringLiteral("Names cannot end with a space or a dot.");
    if (code == QLatin1String("cycle"))
        return QStringLiteral("A folder cannot be moved inside itself.");
    if (code == QLatin1String("parent_missing"))
        return QStringLiteral("The destination folder no longer exists.");
    // This code, "name_conflict" and "not_found" are also compared by name in
    // SyncAPI::reportFailure(), which does not record them. A renamed code has to change in both
    // places.
    if (code == QLatin1String("version_conflict"))
        return QStringLiteral("Someone else changed this item first. Try again.");
    if (code == QLatin1String("not_found"))
        return QStringLiteral("This item no longer exists in Vantrel.");
    if (isOneOf(code, {"not_deleted", "not_in_recycle_bin"}))
        return QStringLiteral("This item is not in the recycle bin.");
    if (code == QLatin1String("frozen"))
        return QStringLiteral("This file is in the archive. Right-click it and choose Restore from archive (ready in up to 48 hours).");
    if (code == QLatin1String("uploads_paused"))
        return QStringLiteral("Uploads are paused: the storage balance needs a top-up.");
    if (code == QLatin1String("space_unavailable"))
        return QStringLiteral("Vantrel Files storage is not available for this organization right now.");
    // The sentence speaks of changing items, which does not fit a refused archive restore.
    // SyncAPI::restoreFromArchive() therefore turns "not_allowed" into "restore_not_allowed",
    // which has its own row below.
    if (isOneOf(code, {"not_allowed", "forbidden"}))
        return QStringLiteral("Only owners and admins can change items created by others.");
    if (isOneOf(code, {"read_only", "viewer_read_only", "viewer"}))
        return QStringLiteral("You can view this organization's files but not add or change them. Ask an admin for access.");
    // The prefix test also accepts the code with something appended. "directory_not_empty" does
    // not begin this way and reaches the next row.
    if (code.startsWith(QLatin1String("folder_not_empty")) || code == QLatin1String("not_empty_others"))
        return QStringLiteral("This folder has files added by others. Ask an admin to delete it.");
    if (code == QLatin1String("directory_not_empty"))
        return QStringLiteral("This folder is not empty.");
    if (code == QLatin1String("folder_too_large"))
        return QStringLiteral("This folder is too large to delete from Finder. Delete it as a project from the Files page in Vantrel Tavisk.");
    if (code == QLatin1String("folder_changed"))
        return QStringLiteral("This folder changed while you were deleting it. Try again.");
    if (code == QLatin1String("restore_not_allowed"))
        return QStringLiteral("Only owners and admins can restore archived files.");
    if (code == QLatin1String("busy"))
        return QStringLiteral("Vantrel is busy. It will be retried.");
    // Ends in "_required", as "resync_required" does further down. Both need their exact rows
    // above the suffix row, which would otherwise answer that the server did not accept the
    // request.
    if (code == QLatin1String("app_update_required"))
        return QStringLiteral("Please update Vantrel Tavisk. This version can no longer sync.");
    if (code == QLatin1String("upload_not_resumable"))
        return QStringLiteral("This upload could not be resumed. It will start again.");
    if (code == QLatin1String("owner_only"))
        return QStringLiteral("Only the organization owner can do this.");
    if (code == QLatin1String("upload_not_open"))
        return QStringLiteral("This upload expired. It will start again.");
    if (isOneOf(code, {"parts_incomplete", "size_mismatch", "bytes_missing"}))
        return QStringLiteral("The upload did not arrive complete. It will be retried.");
    if (code == QLatin1String("archive_not_configured"))
        return QStringLiteral("The archive is not set up for this organization yet.");
    if (code == QLatin1String("restore_failed"))
        return QStringLiteral("The restore could not be started. Try again later.");
    if (code == QLatin1String("restored_links_not_configured"))
        return QStringLiteral("Restored files cannot be downloaded yet. Try again later.");
    if (code == QLatin1String("freeze_in_progress"))
        return QStringLiteral("This folder is being frozen right now. Try again when it finishes.");
    if (code == QLatin1String("nothing_to_freeze"))
        return QStringLiteral("There is nothing in this folder to freeze.");
    if (code == QLatin1String("freeze_failed"))
        return QStringLiteral("The folder could not be frozen. Try again later.");
    if (code == QLatin1String("project_deleted"))
        return QStringLiteral("This project was deleted.");
    if (code == QLatin1String("download_failed"))
        return QStringLiteral("The download did not finish. It will be retried.");
    if (code == QLatin1String("contents_missing"))
        return QStringLiteral("The file's contents were missing. It will be retried.");
    if (code == QLatin1String("resync_required"))
        return QStringLiteral("The drive needs to refresh its file list.");
    // "bad_response" is also made on this side, when an answer with status 200 lacks a field the
    // caller cannot do without.
    if (isOneOf(code, {"bad_response", "storage_rejected", "etag_missing", "part_url_missing", "upload_failed"}))
        return QStringLiteral("Vantrel had a temporary problem. It will be retried.");
    // Catches name codes without a row of their own. "name_invalid", for example, stops here and
    // tells the user to change the name; one row later it would tell them to update the app.
    if (code.startsWith(QLatin1String("name_")))
        return QStringLiteral("This name is not allowed on Mac or Windows. Avoid") + characterList()
            + QStringLiteral(" and trailing spaces or dots.");
    if (code.endsWith(QLatin1String("_invalid")) || code.endsWith(QLatin1String("_required"))
        || isOneOf(code, {"unknown_action", "arguments_invalid"}))
        return QStringLiteral("This version of Vantrel Tavisk sent a request the server did not accept. Update the app.");
    // Matches the codes SyncAPI::send() builds from a status: "http_503" gets this sentence, while
    // "http_404" falls through to the last one.
    if (code.startsWith(QLatin1String("http_5")))
        return QStringLiteral("Vantrel had a server problem. It will be retried.");
    // An unknown code is shown as it is, for example "Vantrel could not complete this change
    // (http_404)."
    return QStringLiteral("Vantrel could not complete this change (") + code + QStringLiteral(").");
}

} // namespace vt
