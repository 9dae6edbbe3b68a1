#include "dialogue_cases.h"

#include "run_output.h"
#include "text_helpers.h"

namespace {

std::vector<DialogueCase> MakeCases() {
    const std::string megabyte(size_t{1} << 20, 'x');
    const std::string megabyteOfSevens(size_t{1} << 20, '7');
    const std::string megabyteOfZeros(size_t{1} << 20, '0');
    return {
        // Counts, read in the manner of scanf's "%d".
        {"Plain", "3\n", "", true, 3, "\n", false},
        {"Zero", "0\n", "", true, 0, "\n", true},
        {"Negative", "-4\n", "", true, -4, "\n", false},
        {"PlusSign", "+7\n", "", true, 7, "\n", false},
        {"MinusZero", "-0\n", "", true, 0, "\n", false},
        {"LeadingZeros", "0003\n", "", true, 3, "\n", false},
        {"BlankLinesFirst", "\n\n  \t 4\n", "", true, 4, "\n", false},
        {"BlankLinesThenZeroAndWords", "\n\n   \n0 and more\n", "", true, 0, " and more\n", false},
        {"WordsAfterTheNumberStayUnread", "3 more words\n", "", true, 3, " more words\n", false},
        {"StopsAtTheFirstNonDigit", "12abc\n", "", true, 12, "abc\n", false},
        {"CrLfLineEnds", "\r\n\r\n5\r\n", "", true, 5, "\r\n", false},
        {"TheTablesSize", "250\n", "", true, 250, "\n", false},
        {"NoEndOfLine", "6", "", true, 6, "", false},
        {"Int32Min", "-2147483648\n", "", true, INT32_MIN, "\n", false},
        // Below INT32_MIN it saturates there, a count below 1, instead of
        // wrapping round to a large positive one.
        {"NegativePastThirtyTwoBits", "-2147483649\n", "", true, INT32_MIN, "\n", false},
        {"HugeNegativeSaturates", "-99999999999999999999999\n", "", true, INT32_MIN, "\n", false},
        {"MegabyteOfZerosIsZero", megabyteOfZeros + "\n", "", true, 0, "\n", false},
        // White space of every kind and leading zeros before a count of
        // one: one worker.
        {"CarriageReturnsAndLeadingZerosThenOne",
         "\r\n\t\v\f\r\n+0000000000000000000000000000001\r\n", "", true, 1, "\r\n", false},

        // Answers that are no number: the line goes, and the prompt again.
        {"NotANumberThenZero", "abc\n0\n", "n", true, 0, "\n", true},
        {"ALoneSign", "-\n2\n", "n", true, 2, "\n", false},
        {"ASignApartFromItsDigits", "- 5\n6\n", "n", true, 6, "\n", false},
        {"ANumberAfterAWordGoesWithItsLine", "x 5\n7\n", "n", true, 7, "\n", false},
        {"Utf8Word", "\xC3\xA9t\xC3\xA9\n4\n", "n", true, 4, "\n", false},
        // A NUL is neither white space nor a digit, even before one.
        {"NulBytes", std::string("\0\0\n2\n", 5), "n", true, 2, "\n", false},
        {"NulBytesBeforeDigits", std::string("\0\0\0\n\0 7\n0\n", 10), "nn", true, 0, "\n", false},
        // Non-ASCII digits (fullwidth, Arabic-Indic), a letter with an
        // accent, a byte-order mark before a digit, and bytes that are not
        // UTF-8 at all, with a terminal escape among them.
        {"Utf8AndOtherBytes",
         "\xEF\xBC\x93\n\xD9\xA3\n\xC3\xA9"
         "5\n\xEF\xBB\xBF"
         "1\n\x80\xFF\xFE\n"
         "\x1B[2J\n0\n",
         "nnnnnn", true, 0, "\n", false},
        {"StraySigns", "+\n-\n+-1\n--5\n- 5\n+ 1\n+0\n", "nnnnnn", true, 0, "\n", false},

        // Counts above the table: refused, words and all.
        {"OnePastTheTable", "251\n0\n", "t", true, 0, "\n", false},
        {"TooLargeWithWords", "300 threads\n2\n", "t", true, 2, "\n", false},
        {"Int32Max", "2147483647\n1\n", "t", true, 1, "\n", false},
        {"BeyondThirtyTwoBits", "99999999999999999999\n-1\n", "t", true, -1, "\n", false},
        // 2^32 + 1 and 2^31 would wrap to 1 and to a negative count in
        // 32-bit arithmetic; 2^31 - 1 is the largest int and still too many.
        {"DigitsPastThirtyTwoBits", "4294967297\n2147483648\n2147483647\n251\n0\n", "tttt", true, 0,
         "\n", false},
        // A million digits saturate instead of overflowing.
        {"MegabyteOfDigits", megabyteOfSevens + "\n0\n", "t", true, 0, "\n", false},
        {"CarriageReturnLineEnds", "abc\r\n251\r\n\r\n0\r\n", "nt", true, 0, "\r\n", true},
        {"ManyRefusalsBeforeAGoodOne", "a\nb\n999\n-\nc d\n8\n", "nntnn", true, 8, "\n", false},
        {"ManyRefusedLinesThenZero", Repeat("nope\n", 5000) + Repeat("999\n", 5000) + "0\n",
         Repeat("n", 5000) + Repeat("t", 5000), true, 0, "\n", false},

        // Input that ends before a count.
        {"EmptyInput", "", "", false, 0, "", true},
        {"OnlyWhiteSpace", " \n\t\n", "", false, 0, "", false},
        {"AWordThenTheEnd", "abc", "n", false, 0, "", false},
        {"SignAtEndOfInput", "  -", "", false, 0, "", false},
        // The whole line goes, to the end of input, and the next read ends.
        {"MegabyteLineWithoutLineFeed", megabyte, "n", false, 0, "", false},
        {"ManyRefusedLinesThenEnd", Repeat("-\n", 2000), Repeat("n", 2000), false, 0, "", false},
    };
}

} // namespace

const std::vector<DialogueCase>& DialogueCases() {
    static const std::vector<DialogueCase> cases = MakeCases();
    return cases;
}

void PrintTo(const DialogueCase& c, std::ostream* out) {
    *out << c.name;
}

std::string DialoguePrompts(const DialogueCase& c) {
    return Repeat(Prompt, c.refusals.size() + 1);
}

std::string DialogueErrors(const DialogueCase& c) {
    std::string errors;
    for (char refusal : c.refusals) {
        errors += refusal == 'n' ? NotANumber : TooLarge;
    }
    return c.counted ? errors : errors + Ended;
}

int DialogueExitStatus(const DialogueCase& c) {
    if (!c.counted) {
        return 1;
    }
    return c.count < 1 ? 0 : StillRunning;
}
