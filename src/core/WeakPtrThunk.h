// A member function bound to a weak reference to its object: a call for an
// object that is already gone does nothing. Tasks, signal handlers and
// asynchronous callbacks hold one so that a late result for a dead owner is
// dropped instead of touching freed memory.
//
//   Dispatcher::bind(Dispatcher::kMainThread,
//                    makeWeakPtrThunk(shared_from_this(), &Track::onRefreshed));
#pragma once

#include <memory>
#include <utility>

namespace plenkor {

template <typename T, typename... Args>
class WeakPtrThunk {
 public:
  using result_type = void;  // for boost::bind over a thunk
  using Member = void (T::*)(Args...);

  WeakPtrThunk(std::weak_ptr<T> object, Member member)
      : mObject(std::move(object)), mMember(member) {}

  void operator()(Args... args) const {
    if (std::shared_ptr<T> object = mObject.lock())
      ((*object).*mMember)(std::forward<Args>(args)...);
  }

 private:
  std::weak_ptr<T> mObject;
  Member mMember;
};

template <typename T, typename U, typename... Args>
WeakPtrThunk<T, Args...> makeWeakPtrThunk(const std::shared_ptr<U>& object,
                                          void (T::*member)(Args...)) {
  return WeakPtrThunk<T, Args...>(std::weak_ptr<T>(object), member);
}

template <typename T, typename U, typename... Args>
WeakPtrThunk<T, Args...> makeWeakPtrThunk(const std::weak_ptr<U>& object,
                                          void (T::*member)(Args...)) {
  return WeakPtrThunk<T, Args...>(std::weak_ptr<T>(object), member);
}

}  // namespace plenkor
