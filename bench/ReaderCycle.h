#pragma once

#include "RSSParserUnit.h"
#include "RSSSourcesUnit.h"

#include <cstddef>
#include <string>

class TRSSRetriever;

// The reader's cycle of its eight built-in feeds from host, as the frame runs it: RetrieveAll,
// each feed parsed as it comes.
class ReaderCycle {
public:
    // retriever stays the caller's and must outlive the cycle.
    ReaderCycle(const std::string& host, TRSSRetriever& retriever);

    // One cycle with every feed due again; the headlines it listed.
    std::size_t Run();

private:
    TRSSParser parser_;
    TRSSSources sources_;
    std::size_t listed_ = 0;
};
