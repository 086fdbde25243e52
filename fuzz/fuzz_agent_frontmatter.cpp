// The agent name in a definition file's front matter, read from any file the strict UTF-8 reading
// accepts: a name is text on one line that is not blank, and written back in quotes it reads the same.

#include "app/device/frontmatter.h"
#include "fuzzcheck.h"

#include <QStringDecoder>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(kb::fuzz::bytes(data, size));
    if (decoder.hasError())
        return 0;
    const std::optional<QString> name = kb::frontmatterName(text);
    if (!name)
        return 0;
    KB_FUZZ_CHECK(!name->trimmed().isEmpty(), u'[' + *name + u']');
    // A lone CR is no line end in these files: it may stand inside a name.
    KB_FUZZ_CHECK(!name->contains(u'\n'), u'[' + *name + u']');
    const QString again = QStringLiteral("---\nname: \"") + *name + QStringLiteral("\"\n---\n");
    const std::optional<QString> reread = kb::frontmatterName(again);
    KB_FUZZ_CHECK(reread == name,
                  u'[' + *name + QStringLiteral("] -> [") + reread.value_or(QStringLiteral("(none)")) + u']');
    return 0;
}
