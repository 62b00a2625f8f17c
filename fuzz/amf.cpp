// Feeds arbitrary bytes, as a command or data message body from a peer, to
// the AMF0 and AMF3 readers and skippers: a plain skip of every value, a
// reading walk as the command handlers do it (objects, ECMA arrays, names,
// strings, numbers), and the dumps. Strings read back are written again in
// measure and write mode, which must agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Library/RTMP/AMF.h"
#include "Library/Util/MediaLog.h"

namespace {

// Drops every log line so the dumps print nothing; it is installed before each input is run.
void DropLine(const char*)
{
}

// Writes the text twice into the same 64-byte buffer: first without write mode, which only
// measures, then in write mode. Both passes must agree on whether the text overflowed and, when it
// fits, on the length. The writer uses the same encoding as the reader, and encoding 3 picks AMF3.
void CheckRewrite(IAMF& reader, const char* text)
{
    uint8_t out[64];
    CAMF0 a0;
    CAMF3 a3;
    IAMF* w = reader.GetEncoding() == 3 ? static_cast<IAMF*>(&a3) : static_cast<IAMF*>(&a0);
    w->Attach(out, sizeof(out));
    w->WriteStringLatin1(text);
    uint32_t measured = w->GetPosition();
    bool measureOverflow = w->HasWriteError();
    w->Attach(out, sizeof(out));
    w->SetWriteMode();
    w->WriteStringLatin1(text);
    if (measureOverflow != w->HasWriteError() || (!measureOverflow && measured != w->GetPosition()))
        abort();
}

// Reads one value, choosing its path from the marker byte at the current position. Bits of the
// position vary the calls: bit 1 is passed to BeginObject. When bit 0 is set, an object or ECMA
// array is ended early with EndObject or EndEcmaArray at its fourth name. Past a nesting depth of
// 64 the value is only skipped.
void Walk(IAMF& a, const uint8_t* data, int depth)
{
    uint32_t pos = a.GetPosition();
    if (a.HasReadError() || pos >= a.GetSize())
        return;
    const bool amf3 = a.GetEncoding() == 3;
    // pos is below GetSize here, so the marker byte lies inside the body.
    const uint8_t m = data[pos];
    if (depth > 64) {
        a.SkipValue();
        return;
    }
    if (m == (amf3 ? 0x0A : 0x03)) {
        SAMFObjectContext ctx;
        if (!a.BeginObject(&ctx, false, (pos & 2) != 0))
            return;
        char name[16];
        bool truncated = false;
        uint32_t reserved = 1;
        for (int n = 0; a.ReadPropertyName(name, 15, &reserved, &truncated); ++n) {
            if (n == 3 && (pos & 1)) {
                a.EndObject();
                return;
            }
            Walk(a, data, depth + 1);
        }
        if (!amf3 && !a.HasReadError())
            a.SkipValue(); // the end marker
        return;
    }
    if (!amf3 && m == 0x08) {
        SAMFEcmaArrayContext ctx;
        if (!a.BeginEcmaArray(&ctx))
            return;
        char key[16];
        bool truncated = false;
        for (int n = 0; a.ReadEcmaKey(key, 15, &truncated); ++n) {
            if (n == 3 && (pos & 1)) {
                a.EndEcmaArray();
                return;
            }
            Walk(a, data, depth + 1);
        }
        return;
    }
    if (a.IsString()) {
        uint32_t length = a.GetStringLength();
        if (a.HasReadError())
            return;
        std::string text(length + 1, '\0');
        // The low two bits of pos pick the string reader. For example, pos 6 gives 2, which takes
        // a full ReadString into a buffer of length plus one and then checks the rewrite.
        if ((pos & 3) == 0) {
            a.IsStringEqual("connect");
        } else if ((pos & 3) == 1) {
            char small[8];
            a.ReadStringN(small, 7);
        } else if (a.ReadString(&text[0])) {
            CheckRewrite(a, text.c_str());
        }
        return;
    }
    // Each type test is followed by an error check, so a read error ends the walk before the next
    // test runs.
    if (a.HasReadError())
        return;
    if (a.IsNumber()) {
        // For example, a number at pos 4 gives 4 % 3 = 1 and is read with ReadInt.
        switch (pos % 3) {
        case 0:
            a.ReadNumber();
            break;
        case 1:
            a.ReadInt();
            break;
        default:
            a.ReadUInt();
            break;
        }
        return;
    }
    if (a.HasReadError())
        return;
    if (a.IsBoolean()) {
        a.ReadBoolean();
        return;
    }
    if (a.HasReadError())
        return;
    if (a.IsNull()) {
        a.SkipNull();
        return;
    }
    a.SkipValue();
}

// Makes three passes over the same body, attaching it again before each: skip every value, walk
// the values, then dump objects and ECMA arrays. In the dump pass, marker 0x01 in AMF3 or 0x05 in
// AMF0 goes to SkipObjectOrNull. A pass stops on a read error, at the end, or when a step leaves
// the position unchanged without an error; that last check keeps a pass from looping forever.
void Run(IAMF& a, uint8_t* body, uint32_t size)
{
    a.Attach(body, size);
    while (!a.HasReadError() && !a.IsAtEnd())
        a.SkipValue();

    a.Attach(body, size);
    while (!a.HasReadError() && !a.IsAtEnd()) {
        uint32_t before = a.GetPosition();
        Walk(a, body, 0);
        if (!a.HasReadError() && a.GetPosition() == before)
            break; // an AMF3 SkipObjectOrNull-like stop; nothing consumed
    }

    a.Attach(body, size);
    const bool amf3 = a.GetEncoding() == 3;
    while (!a.HasReadError() && !a.IsAtEnd()) {
        uint32_t before = a.GetPosition();
        uint8_t m = body[before];
        if (m == (amf3 ? 0x0A : 0x03))
            a.DumpObject();
        else if (!amf3 && m == 0x08)
            a.DumpEcmaArray();
        else if (m == (amf3 ? 0x01 : 0x05))
            a.SkipObjectOrNull();
        else
            a.SkipValue();
        if (!a.HasReadError() && a.GetPosition() == before)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Bodies over 64 KiB are ignored.
    if (size > 65536)
        return 0;
    MediaLogSetWriter(&DropLine);
    std::vector<uint8_t> body(data, data + size);
    // Empty input is attached as a null pointer with size 0.
    uint8_t* p = body.empty() ? nullptr : body.data();
    CAMF0 a0;
    CAMF3 a3;
    Run(a0, p, static_cast<uint32_t>(size));
    Run(a3, p, static_cast<uint32_t>(size));
    // A type 17 body that starts with 0 is AMF0 from its second byte.
    if (size > 1 && data[0] == 0) {
        std::vector<uint8_t> rest(data + 1, data + size);
        Run(a0, rest.data(), static_cast<uint32_t>(rest.size()));
    }
    return 0;
}
