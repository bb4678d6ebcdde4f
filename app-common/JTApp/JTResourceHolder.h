// Releases a raw resource with a function, or an object with one of its
// methods, exactly once: on releaseResource() or when the holder goes away.
#pragma once

#include <functional>
#include <memory>

class JTResourceHolder {
  public:
    using ReleaseFunction = void (*)(void *);

    static std::shared_ptr<JTResourceHolder> holderWithResourceReleaseFunction(void *resource,
                                                                               ReleaseFunction f) {
        return std::make_shared<JTResourceHolder>(resource, f);
    }
    template <class T>
    static std::shared_ptr<JTResourceHolder>
    holderWithObjectReleaseMethod(std::shared_ptr<T> object, void (T::*method)()) {
        auto holder = std::make_shared<JTResourceHolder>(object.get(), nullptr);
        holder->release_ = [object, method] { ((*object).*method)(); };
        return holder;
    }

    JTResourceHolder(void *resource, ReleaseFunction releaseFunction)
        : resource_(resource),
          release_(releaseFunction ? std::function<void()>(
                                         [releaseFunction, resource] { releaseFunction(resource); })
                                   : std::function<void()>()) {}
    ~JTResourceHolder() { releaseResource(); }
    JTResourceHolder(const JTResourceHolder &) = delete;
    JTResourceHolder &operator=(const JTResourceHolder &) = delete;

    void *resource() const { return resource_; }

    void releaseResource() {
        if (!resource_) return;
        std::function<void()> release = std::move(release_);
        release_ = nullptr;
        resource_ = nullptr;
        if (release) release(); // also drops the holder's reference to an object
    }

  private:
    void *resource_;
    std::function<void()> release_;
};
