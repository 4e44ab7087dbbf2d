// The process-wide bus of named events.
//
// A publisher names an event ("AudioPipeline.Play") and hands over its values;
// every subscription whose name matches has its handler run, with a copy of
// the values of its own, on the pool it named. Segments are separated by dots;
// a "*" segment of a subscribed name stands for any one segment, and a final
// "*" with nothing subscribed below it also takes the rest of a longer name. A
// "*" in a published name is an ordinary segment.
#pragma once

#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Mutex.h"
#include "core/ThreadSafety.h"

#include <boost/function.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Connection;
class EventSignal;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  using Handler = boost::function<void(const AnyArgs&)>;

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Makes a new Broker the process-wide one; subscriptions on a previous one
  // receive nothing from then on.
  static void initialize();
  static std::shared_ptr<Broker> instance();
  static void shutdown();

  // Keep the result for as long as deliveries are wanted; dropping its last
  // reference ends the subscription, also for deliveries already queued.
  // Empty, for good, when there is no Broker.
  static std::shared_ptr<Connection> subscribe(const std::string& name, const Handler& handler,
                                               Dispatcher::PoolType pool);
  // Posts a delivery to the pool of every matching subscription and returns;
  // handlers never run inside publish. Throws Dispatcher::InvalidThreadException
  // when a matching subscription names a pool type that was never created.
  static void publish(const std::string& name, const AnyArgs& values);

  // Called by a Connection as it goes: drops the name's signal and node once
  // none of its subscriptions is still connected.
  void removeIfUnsubscribed(const std::string& name) PLENKOR_EXCLUDES(mMutex);

  // For components that exist before the Broker (the logger): the callback is
  // called after every Broker::initialize, on the initialising thread and
  // outside every Broker lock, so it may subscribe. When a Broker already
  // exists at registration it is also called once right away. Callbacks stay
  // registered for the life of the process; each initialize calls each once.
  static void whenInitialized(std::function<void()> callback);

 private:
  struct Node;
  using SignalList = std::vector<std::shared_ptr<EventSignal>>;

  Broker();

  static void collectSignals(const Node& node, const std::vector<std::string>& segments,
                             std::size_t position, SignalList& list);

  void removeIfUnsubscribedLocked(const std::vector<std::string>& segments)
      PLENKOR_REQUIRES(mMutex);

  Mutex mMutex;
  // Set once by the constructor; the tree itself is the lock's.
  const std::unique_ptr<Node> mRoot PLENKOR_PT_GUARDED_BY(mMutex);
};

}  // namespace plenkor
