// The modem service's result-code checkers, answer readers and peer-text
// checks over arbitrary modem answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ModemService/AtAnswerParsers.h"
#include "ModemService/CSim7100Impl.h"

using Impl = CSim7100::CSim7100Impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The answer buffer holds at most 4095 characters and its NUL.
    if (size >= Impl::kAnswerSize)
        size = Impl::kAnswerSize - 1;
    // The fuzz bytes carry no terminator, so they are copied and a NUL is appended. An embedded
    // NUL shortens the text, so length can be less than size, and the checkers see only the part
    // before it.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char* answer = text.data();
    unsigned length = (unsigned)strlen(answer);

    // Every checker must answer any text with one of three statuses: Ok, Error or Incomplete. Any
    // other value aborts.
    const Impl::ResponseChecker checkers[] = {
        Impl::CheckDefaultResponse, Impl::CheckPromptResponse,   Impl::CheckGpsResponse,
        Impl::CheckLbsResponse,     Impl::CheckNetStartResponse, Impl::CheckGpsXdResponse,
        Impl::CheckHtpUpdateResponse,
    };
    for (Impl::ResponseChecker checker : checkers) {
        Impl::ECmdStatus status = checker(answer, length);
        if (status != Impl::Ok && status != Impl::Error && status != Impl::Incomplete)
            abort();
    }
    // SelectResponseChecker must always choose a checker and report one or two expected answers,
    // even for text it cannot recognise.
    unsigned answers = 0;
    Impl::ResponseChecker checker = nullptr;
    Impl::SelectResponseChecker(answer, &answers, &checker);
    if (checker == nullptr || answers < 1 || answers > 2)
        abort();

    using namespace ModemAnswer;
    (void)SimStatusOf(answer);
    (void)ChipTypeOf(answer);
    // a and b are shared scratch outputs for all the readers below, and their values are never
    // checked.
    unsigned a = 0, b = 0;
    for (const char* tag : {"+CSQ:", "+CNSMOD:", "+CGREG:"})
        (void)ReadTwoNumbersAfter(answer, tag, &a, &b);
    for (const char* tag : {"+CGPSXE:", "+CMGF:", "+CMGW:"})
        (void)ReadNumberAfter(answer, tag, &a);
    // token has 64 bytes, so a token that is read must fit in 63 characters plus its NUL.
    char token[64];
    if (ReadTokenAfter(answer, "+CGMR:", token) && strlen(token) > 63)
        abort();
    (void)IsLbsSupported(token);
    (void)IsLbsSupported(answer);
    // ReadServiceProvider takes a non-const buffer, so it is given its own copy and answer stays
    // as it was for the calls that follow.
    std::vector<char> copy = text;
    std::string name;
    if (ReadServiceProvider(copy.data(), &name, &a) && name.size() > 63)
        abort();
    float x, y, z;
    if (const char* lbs = strstr(answer, "+CLBS:"))
        (void)ReadLbs(lbs, &a, &x, &y, &z);
    std::string out;
    // out is shared, so CollectCmglLines writes into the same string that TextUpToOk filled. Both
    // results must stay below kCmdResponseTextSize.
    if (TextUpToOk(answer, &out) && out.size() >= kCmdResponseTextSize)
        abort();
    if (CollectCmglLines(answer, &out) == kCmglOk && out.size() >= kCmdResponseTextSize)
        abort();
    (void)IsSafeQuotedText(out);
    (void)IsDigits(answer);
    (void)IsSafeSmsText(answer);
    // Payload fields at every offset stay inside the payload.
    for (unsigned offset = 0; offset <= size && offset < 40; ++offset) {
        // These calls read the raw, untruncated input rather than the NUL-terminated copy.
        std::string field = RequestPayload::Text(data, (unsigned)size, offset, 16);
        if (field.size() > 16)
            abort();
        uint8_t byte;
        (void)RequestPayload::Byte(data, (unsigned)size, offset, &byte);
    }
    return 0;
}
