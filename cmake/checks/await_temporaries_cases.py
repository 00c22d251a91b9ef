#!/usr/bin/env python3
# python3 await_temporaries_cases.py <work directory>
# The await_temporaries check on a small tree: each statement of the table sits in a coroutine of its
# own file, beside the types below, and must be refused or let through as a g++ 12 build of it shows
# (a double free or use after free under AddressSanitizer for each "refused" form, none otherwise).
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import await_temporaries as check  # noqa: E402

TYPES = '''
#include <memory>
#include <string>
#include <vector>
struct Owner {  // a class with constructors: braces call one
  Owner() = default;
  explicit Owner(int n) : s(n, 'x') {}
  std::string s;
};
struct Agg { Owner owner; int n; };
struct Named { std::string name; };
struct Shared { std::shared_ptr<int> p; };
struct Derived : Named { int k; };
struct Triv { int a; int b; };
struct Views { std::string_view text; const char* p; std::span<const int> s; };
enum class Kind { a, b };
template <class T>
struct Box { T value; };
using Alias = Agg;
Task<int> take_agg(const Agg& a);
Task<int> take_span(std::span<const int> s);
Task<int> take_vector(std::vector<int> v);
'''

# (statement, refused?)
CASES = [
    # conditionals yielding a class prvalue, anywhere in the full-expression
    ('co_await by_value(c ? Owner() : named);', True),
    ('co_await num(plain(c ? Owner() : named));', True),
    ('int n = (c ? Owner() : named).s.size() + co_await num(1);', True),
    ('co_await by_value(c ? named : other);', False),
    ('co_await by_ptr(c ? &named : nullptr);', False),
    ('co_await num(c ? 1 : 0);', False),
    ('co_await by_kind(c ? Kind::a : Kind::b);', False),
    ('co_await by_ref(c ? *opt : fallback);', False),
    # aggregate initialisation of a class that owns something
    ('co_await take_agg(Agg{Owner(1), 1});', True),
    ('co_await take_agg(Agg{});', True),
    ('co_await take_agg(Agg{.owner = Owner(), .n = 1});', True),
    ('co_await take(Named{"a name longer than the small buffer"});', True),
    ('co_await take(Shared{std::make_shared<int>(1)});', True),
    ('co_await take(Derived{{"x"}, 1});', True),
    ('co_await take(Box<std::string>{"x"});', True),
    ('co_await take(Alias{});', True),
    ('co_await num(plain(Agg{Owner(), 1}));', True),
    ('int n = plain(Agg{}) + co_await num(1);', True),
    ('int n = co_await num(1) + plain(Agg{});', True),
    ('if (co_await take_agg(Agg{})) return;', True),
    ('co_return Shared{co_await make_pointer()};', True),
    ('co_await take_agg({Owner(1), 1});', True),
    # constructors, aggregates that own nothing, values made outside the full-expression
    ('co_await take(Owner{1});', False),
    ('co_await take(Owner(1));', False),
    ('co_await take(std::string{"text"});', False),
    ('co_await take(std::pair<Owner, int>{Owner(), 1});', False),
    ('co_await take(make_owner());', False),
    ('co_await take(Triv{1, 2});', False),
    ('co_await take(Views{});', False),
    ('co_await take(Box<int>{1});', False),
    ('co_await take_span({});', False),
    ('co_await take_vector({});', False),
    ('co_await take(std::exchange(values, {}));', False),
    ('return Agg{};', False),
    ('Agg named_agg{Owner(), 1};', False),
    ('auto picked = c ? Owner() : named;', False),
    ('co_await take(named_agg);', False),
    ('co_await call([&] { return plain(Agg{}); });', False),
    ('co_await call([&] { return plain(c ? Owner() : named); });', False),
    ('for (auto& [a, b] : co_await pairs()) use(a);', False),
    # lambdas: by-copy captures of something that owns
    ('co_await call([text] { return text.size(); });', True),
    ('co_await call([=] { return text.size(); });', True),
    ('co_await call([s = std::string(40, \'q\')] { return s.size(); });', True),
    ('co_await call([&text] { return text.size(); });', False),
    ('co_await call([count] { return count; });', False),
    ('co_await call([p = &text] { return p->size(); });', False),
    ('co_await call([this] { return 1; });', False),
    # what is no code
    ('// co_await take_agg(Agg{});', False),
    ('use("co_await take_agg(Agg{})");', False),
    ('use(R"(co_await take_agg(Agg{}))");', False),
]

PROLOGUE = '''#include "types.h"
#define AWAIT_OR_RETURN(x) if (!co_await (x)) co_return 0
Task<int> f(bool c) {
  std::string text;
  int count = 0;
  std::vector<int> values;
'''


def main(work):
    shutil.rmtree(work, ignore_errors=True)
    src = os.path.join(work, 'src')
    os.makedirs(src)
    with open(os.path.join(src, 'types.h'), 'w') as fh:
        fh.write(TYPES)
    failures = []
    types = None
    paths = []
    for n, (stmt, _) in enumerate(CASES):
        p = os.path.join(src, f'case_{n}.cc')
        with open(p, 'w') as fh:
            fh.write(PROLOGUE + '  ' + stmt + '\n  co_return 0;\n}\n')
        paths.append(p)
    types = check.Types(work, ['src'])
    for (stmt, refused), p in zip(CASES, paths):
        with open(p) as fh:
            hits = check.scan(fh.read(), p, types)
        if bool(hits) != refused:
            failures.append(f'{"let through" if refused else "refused"}: {stmt} {hits}')

    # A macro that awaits its argument awaits what it is given.
    p = os.path.join(src, 'macro.cc')
    with open(p, 'w') as fh:
        fh.write(PROLOGUE + '  AWAIT_OR_RETURN(take_agg(Agg{}));\n  co_return 0;\n}\n')
    if not check.scan(open(p).read(), p, types):
        failures.append('let through: a braced Agg in an awaiting macro')
    os.remove(p)

    # The allow list: a listed site passes, an entry that matches nothing fails.
    p = os.path.join(src, 'listed.cc')
    with open(p, 'w') as fh:
        fh.write(PROLOGUE + '  co_await take_agg(Agg{});\n  co_return 0;\n}\n')
    for q in paths:
        os.remove(q)
    allow = os.path.join(work, 'allow')
    with open(allow, 'w') as fh:
        fh.write('# reviewed\nsrc/listed.cc: co_await take_agg(Agg{});\n')
    if check.check(work, ['src'], allow):
        failures.append('refused: a listed site')
    with open(allow, 'a') as fh:
        fh.write('src/listed.cc: co_await take_agg(Agg{1});\n')
    stale = check.check(work, ['src'], allow)
    if len(stale) != 1 or 'no such site' not in stale[0]:
        failures.append(f'a stale entry: {stale}')
    with open(allow, 'w') as fh:
        fh.write('')
    found = check.check(work, ['src'], allow)
    if len(found) != 1 or not found[0].startswith('src/listed.cc:7: ') or 'before the co_await' not in found[0]:
        failures.append(f'the message: {found}')

    for f in failures:
        print(f)
    if failures:
        return 1
    print(f'await_temporaries_cases: {len(CASES) + 4} cases')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
