/*
 * Maps errno numbers to their symbolic names for logging. A fixed table is turned into a std::map
 * on first use and then shared. Numbers missing from the table give "UNKNOWN_ERRNO".
 */
#include <cerrno>
#include <map>

#include "Engine/Linux/Pal/Pal.h"

namespace {
// One table entry: an errno value and its macro name as text.
struct ErrnoRow {
    int number;
    const char* name;
};

// Ordered by name; where two names share a number the first one wins.
const ErrnoRow kErrnoRows[] = {
    {E2BIG, "E2BIG"}, {EACCES, "EACCES"}, {EADDRINUSE, "EADDRINUSE"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL"}, {EAFNOSUPPORT, "EAFNOSUPPORT"}, {EAGAIN, "EAGAIN"},
    {EALREADY, "EALREADY"}, {EBADE, "EBADE"}, {EBADF, "EBADF"}, {EBADFD, "EBADFD"},
    {EBADMSG, "EBADMSG"}, {EBADR, "EBADR"}, {EBADRQC, "EBADRQC"}, {EBADSLT, "EBADSLT"},
    {EBUSY, "EBUSY"}, {ECANCELED, "ECANCELED"}, {ECHILD, "ECHILD"}, {ECHRNG, "ECHRNG"},
    {ECOMM, "ECOMM"}, {ECONNABORTED, "ECONNABORTED"}, {ECONNREFUSED, "ECONNREFUSED"},
    {ECONNRESET, "ECONNRESET"}, {EDEADLK, "EDEADLK"}, {EDEADLOCK, "EDEADLOCK"},
    {EDESTADDRREQ, "EDESTADDRREQ"}, {EDOM, "EDOM"}, {EDQUOT, "EDQUOT"}, {EEXIST, "EEXIST"},
    {EFAULT, "EFAULT"}, {EFBIG, "EFBIG"}, {EHOSTDOWN, "EHOSTDOWN"},
    {EHOSTUNREACH, "EHOSTUNREACH"}, {EIDRM, "EIDRM"}, {EILSEQ, "EILSEQ"},
    {EINPROGRESS, "EINPROGRESS"}, {EINTR, "EINTR"}, {EINVAL, "EINVAL"}, {EIO, "EIO"},
    {EISCONN, "EISCONN"}, {EISDIR, "EISDIR"}, {EISNAM, "EISNAM"},
    {EKEYEXPIRED, "EKEYEXPIRED"}, {EKEYREJECTED, "EKEYREJECTED"}, {EKEYREVOKED, "EKEYREVOKED"},
    {EL2HLT, "EL2HLT"}, {EL2NSYNC, "EL2NSYNC"}, {EL3HLT, "EL3HLT"}, {EL3RST, "EL3RST"},
    {ELIBACC, "ELIBACC"}, {ELIBBAD, "ELIBBAD"}, {ELIBEXEC, "ELIBEXEC"}, {ELIBMAX, "ELIBMAX"},
    {ELIBSCN, "ELIBSCN"}, {ELOOP, "ELOOP"}, {EMEDIUMTYPE, "EMEDIUMTYPE"}, {EMFILE, "EMFILE"},
    {EMLINK, "EMLINK"}, {EMSGSIZE, "EMSGSIZE"}, {EMULTIHOP, "EMULTIHOP"},
    {ENAMETOOLONG, "ENAMETOOLONG"}, {ENETDOWN, "ENETDOWN"}, {ENETRESET, "ENETRESET"},
    {ENETUNREACH, "ENETUNREACH"}, {ENFILE, "ENFILE"}, {ENOBUFS, "ENOBUFS"},
    {ENODATA, "ENODATA"}, {ENODEV, "ENODEV"}, {ENOENT, "ENOENT"}, {ENOEXEC, "ENOEXEC"},
    {ENOKEY, "ENOKEY"}, {ENOLCK, "ENOLCK"}, {ENOLINK, "ENOLINK"}, {ENOMEDIUM, "ENOMEDIUM"},
    {ENOMEM, "ENOMEM"}, {ENOMSG, "ENOMSG"}, {ENONET, "ENONET"}, {ENOPKG, "ENOPKG"},
    {ENOPROTOOPT, "ENOPROTOOPT"}, {ENOSPC, "ENOSPC"}, {ENOSR, "ENOSR"}, {ENOSTR, "ENOSTR"},
    {ENOSYS, "ENOSYS"}, {ENOTBLK, "ENOTBLK"}, {ENOTCONN, "ENOTCONN"}, {ENOTDIR, "ENOTDIR"},
    {ENOTEMPTY, "ENOTEMPTY"}, {ENOTSOCK, "ENOTSOCK"}, {ENOTSUP, "ENOTSUP"},
    {ENOTTY, "ENOTTY"}, {ENOTUNIQ, "ENOTUNIQ"}, {ENXIO, "ENXIO"},
    {EOPNOTSUPP, "EOPNOTSUPP"}, {EOVERFLOW, "EOVERFLOW"}, {EPERM, "EPERM"},
    {EPFNOSUPPORT, "EPFNOSUPPORT"}, {EPIPE, "EPIPE"}, {EPROTO, "EPROTO"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT"}, {EPROTOTYPE, "EPROTOTYPE"}, {ERANGE, "ERANGE"},
    {EREMCHG, "EREMCHG"}, {EREMOTE, "EREMOTE"}, {EREMOTEIO, "EREMOTEIO"},
    {ERESTART, "ERESTART"}, {EROFS, "EROFS"}, {ESHUTDOWN, "ESHUTDOWN"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"}, {ESPIPE, "ESPIPE"}, {ESRCH, "ESRCH"},
    {ESTALE, "ESTALE"}, {ESTRPIPE, "ESTRPIPE"}, {ETIME, "ETIME"}, {ETIMEDOUT, "ETIMEDOUT"},
    {ETXTBSY, "ETXTBSY"}, {EUCLEAN, "EUCLEAN"}, {EUNATCH, "EUNATCH"}, {EUSERS, "EUSERS"},
    {EWOULDBLOCK, "EWOULDBLOCK"}, {EXDEV, "EXDEV"}, {EXFULL, "EXFULL"},
};
// The build fails if a row is added or removed without updating this count.
static_assert(sizeof(kErrnoRows) / sizeof(kErrnoRows[0]) == 120, "errno table has 120 rows");

const std::map<int, const char*>& ErrnoMap() {
    // The function-local static is built once, on the first call, and C++ makes that
    // initialization thread safe; later calls only read it.
    static const std::map<int, const char*> map = [] {
        std::map<int, const char*> m;
        for (const ErrnoRow& row : kErrnoRows) {
            // On Linux several names share a number, for example EAGAIN and EWOULDBLOCK, EDEADLK
            // and EDEADLOCK, ENOTSUP and EOPNOTSUPP. emplace ignores later rows whose number is
            // already present, so the alphabetically earlier name (EAGAIN, EDEADLK, ENOTSUP) is
            // the one returned.
            m.emplace(row.number, row.name);  // keeps the first name of a number
        }
        return m;
    }();
    return map;
}
}  // namespace

// Has C linkage for the C side of the PAL. The returned text is a string literal, so callers must
// not free or modify it.
extern "C" const char* PalErrnoName(int errnoNumber) {
    const auto& map = ErrnoMap();
    auto it = map.find(errnoNumber);
    // An unlisted number, including 0 and any negative value, returns the fixed "UNKNOWN_ERRNO"
    // text and never null.
    return it == map.end() ? "UNKNOWN_ERRNO" : it->second;
}
