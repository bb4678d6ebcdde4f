// A last-in, first-out stack, top last.
#pragma once

#include "JTApp/JTException.h"

#include <QString>
#include <vector>

template <class T> class JTStack {
  public:
    JTStack() = default;
    explicit JTStack(std::size_t capacity) { storage_.reserve(capacity); }

    void push(T object) { storage_.push_back(std::move(object)); }
    // Popping an empty stack is a programming error.
    T pop() {
        JT_ASSERT(!storage_.empty(), QStringLiteral("pop of an empty JTStack"));
        T top = std::move(storage_.back());
        storage_.pop_back();
        return top;
    }
    // The top, or an empty value when there is none.
    T top() const { return storage_.empty() ? T() : storage_.back(); }
    void removeAllObjects() { storage_.clear(); }
    std::size_t depth() const { return storage_.size(); }

  private:
    std::vector<T> storage_;
};
