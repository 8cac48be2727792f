#include "NotesEdit.h"

#include <QApplication>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

NotesEdit& Notes()
{
    static NotesEdit notes;
    return notes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication application(*argc, *argv);
    Notes().resize(400, 300);
    return 0;
}

// The input is taken as UTF-8, as text reaches the notes; ill-formed bytes become U+FFFD.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const QString line = QString::fromStdString(text);
    for (const WebAddress& address : FindWebAddresses(line)) {
        if (address.start < 0 || address.length <= 0 ||
            address.start + address.length > line.size())
            __builtin_trap(); // a range outside the line would mark or click the wrong text
    }
    // Add goes through the link highlighter; a fresh document each run keeps the cost flat.
    Notes().clear();
    Notes().Lines().Add(text);
    Notes().Lines().Add(text);
    return 0;
}
