#pragma once

#include "Headline.h"

#include <functional>
#include <string>
#include <vector>

// The headlines of the upstreams of one name, newest first by date, undated items after the
// dated ones in upstream order. An item that another upstream carries too (the same guid, or
// the same link and title) is served once; one feed's own items all are. What keep, when given,
// refuses is left out; it sees the items in that order, once each, until maxItems remain.
Headlines MergeHeadlines(const std::vector<const Headlines*>& upstreams, std::size_t maxItems,
                         const std::function<bool(const Headline&)>& keep = {});

// An RSS 1.0 document in UTF-8 for the reader: each item has a title, a link and, when there is
// one, a description, in that order; channelLink is where the channel points.
std::string RdfDocument(const std::string& name, const std::string& channelLink,
                        const Headlines& headlines);
