#pragma once

#include "Exception.h"

#include <memory>
#include <string>
#include <vector>

// An owning, ordered list of items: items keep their order of addition and die with the list.
template <class Item> class Collection {
public:
    Collection() = default;
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;
    virtual ~Collection() = default;

    Item& Add()
    {
        items_.push_back(std::make_unique<Item>());
        return *items_.back();
    }

    int Count() const { return static_cast<int>(items_.size()); }

    void Clear() { items_.clear(); }

    Item& Items(int index) const
    {
        if (index < 0 || index >= Count())
            throw Exception(FormatMessage("リストのインデックスが範囲を超えています (%d)",
                                          std::to_string(index)));
        return *items_[static_cast<std::size_t>(index)];
    }

private:
    std::vector<std::unique_ptr<Item>> items_;
};
