// The table of forms for co_await_guard.py: every line that ends in "caught" must be reported, no
// other line may be. Never built into a program; clang only reads it.
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace cases {

struct Holder {                // an aggregate whose member has a destructor
    std::shared_ptr<int> p;
    int count = 0;
};
struct Labelled {              // the same, for designated initialisers
    QString text;
    int count = 0;
};
struct Plain {                 // an aggregate of trivially destructible members
    int* p = nullptr;
    int count = 0;
};
class Wrapped {                // a class with a constructor of its own
public:
    Wrapped(std::shared_ptr<int> p, int count) : p_(std::move(p)), count_(count) {}
    int count() const { return count_; }
private:
    std::shared_ptr<int> p_;
    int count_;
};

QCoro::Task<int> value() { co_return 1; }
QCoro::Task<bool> ready() { co_return true; }
QCoro::Task<int> run(std::function<int()> f) { co_return f(); }
QCoro::Task<int> takeHolder(Holder h) { co_return h.count; }
QCoro::Task<int> takeLabelled(Labelled l) { co_return l.count; }
QCoro::Task<int> takePlain(Plain p) { co_return p.count; }
QCoro::Task<int> takeWrapped(Wrapped w) { co_return w.count(); }
QCoro::Task<int> takeText(QString text) { co_return int(text.size()); }
QCoro::Task<int> withOptions(int n, Holder options = {}) { co_return n + options.count; }
QCoro::Task<int> withPlainOptions(int n, Plain options = {}) { co_return n + options.count; }
QCoro::Task<int> withText(int n, QString text = {}) { co_return n + int(text.size()); }
int combine(std::function<int()> f, int v) { return f() + v; }
int combineHolder(Holder h, int v) { return h.count + v; }
QCoro::Task<int> twice(int n) { co_return 2 * n; }

QCoro::Task<int> badForms(std::shared_ptr<int> p, QString s, QObject* object)
{
    int sum = 0;
    // Lambdas with captures.
    sum += co_await run([p] { return *p; });  // caught
    sum += co_await run([&sum] { return sum; });  // caught
    sum += co_await run([v = std::vector<int>{1, 2}[0]] { return v; });  // caught
    sum += co_await run([q = p, n = s.size()]() mutable -> int { return *q + int(n); });  // caught
    sum += co_await run([p]<typename T = int>() { return T(*p); });  // caught
    sum += co_await run([=] { return *p; });  // caught
    sum += co_await run([&] { return sum + *p; });  // caught
    sum += co_await run([=, &sum] { return sum + int(s.size()); });  // caught
    sum += co_await run([&, p] { return sum + *p; });  // caught
    const bool both = co_await ready() && [p] { return *p > 0; }();  // caught
    sum += both;
    sum += combine([p] { return *p; }, co_await value());  // caught
    sum += co_await run(true ? std::function<int()>([p] { return *p; }) : nullptr);  // caught
    if (co_await run([p] { return *p; }) > 0)  // caught
        ++sum;
    // Braced aggregates with a destructor.
    sum += co_await takeHolder(Holder{p, 4});  // caught
    sum += co_await takeHolder({});  // caught
    sum += co_await takeHolder({p});  // caught
    sum += co_await takeLabelled({.text = s, .count = 2});  // caught
    sum += co_await takeLabelled(Labelled{.text = QStringLiteral("x")});  // caught
    sum += combineHolder(Holder{p, 1}, co_await value());  // caught
    sum += combineHolder({p, 1}, co_await value());  // caught
    // A defaulted aggregate argument with a destructor.
    sum += co_await withOptions(1);  // caught
    sum += co_await twice(co_await withOptions(2));  // caught
    // The shape that once crashed: a capturing lambda made as the last argument of the awaited call.
    QPointer<QObject> self(object);
    bool failed = false;
    sum += co_await run([&failed, self]() {  // caught
        failed = !self;
        return 0;
    });
    co_return sum + failed;
}

template <typename T>
QCoro::Task<int> inATemplate(std::shared_ptr<T> p)
{
    co_return co_await takeHolder({std::static_pointer_cast<int>(p), 1});  // caught
}
template QCoro::Task<int> inATemplate<int>(std::shared_ptr<int>);

template <typename T>
QCoro::Task<int> inAnImplicitInstance(std::shared_ptr<T> p)
{
    int sum = co_await run([p] { return int(*p); });  // caught
    co_return sum + co_await takeHolder(Holder{std::static_pointer_cast<int>(p), 1});  // caught
}
QCoro::Task<int> instantiates(std::shared_ptr<int> p)
{
    auto task = inAnImplicitInstance(std::move(p));
    co_return co_await std::move(task);
}

QCoro::Task<int> safeForms(std::shared_ptr<int> p, QString s)
{
    int sum = 0;
    // Named first.
    auto named = [p] { return *p; };
    sum += co_await run(named);
    sum += co_await run(std::move(named));
    auto byValue = [=] { return *p; };
    sum += co_await run(byValue);
    auto byReference = [&] { return sum + *p; };
    sum += co_await run(byReference);
    Holder holder{p, 4};
    sum += co_await takeHolder(holder);
    sum += co_await takeHolder(std::move(holder));
    Holder options{};
    sum += co_await withOptions(1, std::move(options));
    // Without captures.
    sum += co_await run([] { return 1; });
    sum += co_await run([]<typename T = int>() { return T(1); });
    sum += co_await run([=] { return 1; });  // a default that captures nothing
    sum += co_await run([&] { return 1; });
    // Classes with constructors, braced or not; QString temporaries.
    sum += co_await takeWrapped(Wrapped(p, 4));
    sum += co_await takeWrapped(Wrapped{p, 4});
    sum += co_await takeWrapped({p, 4});
    sum += co_await takeText(QString("x"));
    sum += co_await takeText(QStringLiteral("x"));
    sum += co_await takeText(s + QLatin1String("x"));
    sum += co_await takeText({});
    sum += co_await withText(1);
    // Aggregates of trivially destructible members.
    sum += co_await takePlain(Plain{p.get(), 4});
    sum += co_await takePlain({});
    sum += co_await withPlainOptions(1);
    // Capturing lambdas and aggregates in full-expressions of their own.
    const auto capturing = [p] { return *p; }();
    const Holder copy = Holder{p, 1};
    sum += capturing + copy.count;
    if (co_await ready())
        ++sum;
    // A co_await inside a lambda's body belongs to that lambda's full-expressions.
    auto later = [p]() -> QCoro::Task<int> { co_return co_await value() + *p; };
    sum += co_await later();
    co_return sum;
}

} // namespace cases
