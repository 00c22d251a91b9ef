#!/usr/bin/env python3
# python3 await_temporaries.py <source tree>
#
# g++ 12 miscompiles a class temporary made in a full-expression that holds a co_await, when the
# temporary is built by aggregate initialisation (`Agg{...}`, `Agg(...)`, a bare `{...}` for an
# aggregate parameter, designated initialisers), by a conditional operator yielding a class prvalue
# (`c ? T() : t`), or is a lambda with by-copy captures: it copies the temporary into the coroutine
# frame bit for bit, uses one copy and destroys both. Whatever the temporary owns (a heap or even an
# empty SSO string, a vector, a shared_ptr, a lock guard) is then freed twice or used after it was
# freed. Constructor calls (`T(x)`, `T{x}` for a class with constructors), function results, named
# values and temporaries that own nothing are not affected, nor a temporary made inside a lambda body
# or in a statement without a co_await. clang builds all of these correctly, so the sanitizer tree
# never sees the fault; the shipped library is built by g++.
#
# This check reads src/, examples/, bench/, tests/ and fuzz/ token by token (comments and literals
# skipped) and fails on such a temporary unless its type is known to be no aggregate or to own
# nothing: a braced type's definition is looked up in the tree, a bare braced argument's type in the
# callee's declarations, a copied capture's in the variable's declaration. What it cannot resolve
# and a reader has found harmless is listed, with the reason, in await_temporaries.allow.
import os, re, sys

TOKEN = re.compile(r'''
  (?P<ws>[ \t\r\f\v]+|\n)
| (?P<lcomment>//(?:[^\n\\]|\\\n?)*)
| (?P<bcomment>/\*.*?\*/)
| (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?\)(?P=delim)")
| (?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
| (?P<num>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
| (?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
| (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
| (?P<punct>::|->\*?|\.\.\.|<=>|<<=|>>=|&&|\|\||[-+*/%^&|=!<>]=|\+\+|--|<<|[][(){}<>;:,.?~!+\-*/%^&|=\#])
| (?P<other>.)
''', re.X | re.S)

def tokens(text):
    return list(iter_tokens(text))

def iter_tokens(text, pos=0):
    """(kind, text, line) of each token from `pos`; comments go, a preprocessor line is one token."""
    line = 1
    at_line_start = True
    n = len(text)
    while pos < n:
        m = TOKEN.match(text, pos)
        kind = m.lastgroup if m.lastgroup != 'delim' else 'raw'
        s = m.group(0)
        if kind == 'ws':
            if s == '\n':
                at_line_start = True
        elif kind in ('lcomment', 'bcomment'):
            pass
        elif kind == 'punct' and s == '#' and at_line_start:
            # a preprocessor line, continued by backslashes
            end = pos
            while True:
                nl = text.find('\n', end)
                if nl < 0:
                    nl = n
                    break
                if text[nl - 1] == '\\':
                    end = nl + 1
                    continue
                break
            yield ('pp', text[pos:nl], line)
            line += text.count('\n', pos, nl)
            pos = nl
            continue
        else:
            yield (kind, s, line)
            at_line_start = False
        line += s.count('\n')
        pos = m.end()

KEYWORDS_EXPR = {'return', 'co_return', 'co_yield', 'co_await', 'throw', 'case', 'new', 'delete',
                 'sizeof', 'alignof', 'decltype', 'not', 'and', 'or', 'else', 'do'}
BLOCK_AFTER = {')', ';', '{', '}', 'else', 'do', 'try', 'mutable', 'noexcept', 'const', 'override',
               'final', ':', 'volatile', '&', '&&'}
DECL_KEYWORDS = {'struct', 'class', 'union', 'enum', 'namespace', 'extern', 'concept', 'requires'}

def awaiting_macros(toks):
    """The function-like macros of a file whose bodies await: their arguments are awaited too."""
    names = set()
    for k, s, _ in toks:
        if k == 'pp':
            m = re.match(r'#\s*define\s+(\w+)\(', s)
            if m and re.search(r'\bco_await\b', s):
                names.add(m.group(1))
    return names

def match_brackets(toks):
    """Index of the partner of each bracket."""
    pair = {}
    stack = []
    for i, (k, s, _) in enumerate(toks):
        if k != 'punct':
            continue
        if s in '([{':
            stack.append(i)
        elif s in ')]}':
            if stack:
                j = stack.pop()
                pair[i] = j
                pair[j] = i
    return pair

def is_lambda_intro(toks, i):
    # a '[' that starts an expression rather than subscripting one
    if i + 1 < len(toks) and toks[i + 1][1] == '[':
        return False
    if i > 0 and toks[i - 1][1] == '[':
        return False
    if i == 0:
        return True
    k, s, _ = toks[i - 1]
    if k == 'ident':
        return s in KEYWORDS_EXPR
    if s in ('&', '&&') and i > 1 and toks[i - 2][1] == 'auto':
        return False  # a structured binding
    if k in ('num', 'str', 'raw', 'chr'):
        return False
    return s not in (')', ']', '>')  # after '}', the caller tells a block from braces

def analyse(toks):
    """Returns, for each '{', its kind ('block', 'lambda', 'init', 'decl'), and lambda introducers."""
    pair = match_brackets(toks)
    kind = {}
    lambdas = {}  # '[' index -> body '{' index or None
    encl = []     # stack of '{' indices
    n = len(toks)
    for i, (k, s, _) in enumerate(toks):
        if k != 'punct':
            continue
        if s == '[' and i in pair and is_lambda_intro(toks, i):
            if i > 0 and toks[i - 1][1] == '}' and kind.get(pair.get(i - 1)) in ('init', 'decl'):
                continue  # subscripting a braced value
            # the declarator: template parameters, parameters, specifiers, then the body
            j = pair[i] + 1
            body = None
            depth_angle = 0
            while j < n:
                t = toks[j][1]
                if t == '{' and depth_angle == 0:
                    body = j
                    break
                if t in ('(', '[') and j in pair:
                    j = pair[j] + 1
                    continue
                if t == '<':
                    depth_angle += 1
                elif t == '>':
                    depth_angle -= 1
                elif t in (';', ')', ']', '}', ',') and depth_angle <= 0:
                    break
                j += 1
            lambdas[i] = body
            if body is not None:
                kind[body] = 'lambda'
        elif s == '{':
            if i in kind:
                encl.append(i)
                continue
            p = toks[i - 1] if i > 0 else ('punct', ';', 0)
            if encl and kind.get(encl[-1]) in ('init', 'decl'):
                kind[i] = 'init'
            elif p[1] in BLOCK_AFTER and p[0] in ('punct', 'ident'):
                kind[i] = 'block'
            elif p[0] == 'ident' and p[1] in KEYWORDS_EXPR - {'else', 'do'}:
                kind[i] = 'init'
            elif p[0] == 'ident' or p[1] == '>':
                kind[i] = classify_name_brace(toks, i)
            elif p[1] == '=':
                # 'Type name = {' initialises the variable itself
                a = toks[i - 2] if i >= 2 else None
                b = toks[i - 3] if i >= 3 else None
                if a and a[0] == 'ident' and b and (b[0] == 'ident' and b[1] not in KEYWORDS_EXPR or b[1] in ('>', '&', '*', '&&')):
                    kind[i] = 'decl'
                else:
                    kind[i] = 'init'
            else:
                kind[i] = 'init'
            encl.append(i)
        elif s == '}':
            if encl:
                encl.pop()
    return pair, kind, lambdas

def name_start(toks, i):
    """Index of the first token of the (qualified, templated) name ending just before i."""
    j = i - 1
    while j >= 0:
        t = toks[j][1]
        if t == '>':
            depth = 0
            while j >= 0:
                if toks[j][1] == '>':
                    depth += 1
                elif toks[j][1] == '>>':
                    depth += 2
                elif toks[j][1] == '<':
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            j -= 1
            continue
        if toks[j][0] == 'ident':
            if j > 0 and toks[j - 1][1] == '::':
                j -= 2
                continue
            return j
        if t == '::':
            j -= 1
            continue
        return j + 1
    return 0

def classify_name_brace(toks, i):
    # class heads and trailing return types open bodies
    j = i - 1
    while j >= 0:
        k, t, _ = toks[j]
        if t in DECL_KEYWORDS or t == '->':
            return 'block'
        if k == 'ident' and t not in KEYWORDS_EXPR or k == 'num' or t in ('::', '<', '>', '>>', ',', '*', '&', '&&', ':'):
            j -= 1
            continue
        break
    start = name_start(toks, i)
    before = toks[start - 1] if start > 0 else ('punct', ';', 0)
    if before[0] == 'ident' and before[1] not in KEYWORDS_EXPR or before[1] in ('>', '*', '&', '&&'):
        return 'decl'
    return 'init'

def statements(toks, kind, pair):
    """Yields each full-expression as a list of token indices, nested lambda bodies left out."""
    stack = [[]]      # statements being gathered, innermost body last
    depth = [0]
    for i, (k, s, _) in enumerate(toks):
        if k == 'punct':
            if s == '{' and kind.get(i) in ('block', 'lambda'):
                if kind[i] == 'block':
                    if stack[-1]:
                        yield stack[-1]
                    stack[-1] = []
                stack.append([])
                depth.append(0)
                continue
            if s == '}' and i in pair and kind.get(pair[i]) in ('block', 'lambda'):
                if stack[-1]:
                    yield stack[-1]
                if len(stack) > 1:
                    stack.pop()
                    depth.pop()
                continue
            if s == ';' and depth[-1] <= 0:
                if stack[-1]:
                    yield stack[-1]
                stack[-1] = []
                continue
            if s in '([{':
                depth[-1] += 1
            elif s in ')]}':
                depth[-1] -= 1
        elif k == 'pp':
            continue
        stack[-1].append(i)
    for st in stack:
        if st:
            yield st

def copy_captures(toks, i, pair):
    """The text of each capture that copies, of the lambda introduced at toks[i]."""
    entries, cur = [], []
    j = i + 1
    while j < pair[i]:
        t = toks[j][1]
        if t in ('(', '[', '{') and j in pair:
            cur.extend(range(j, pair[j] + 1))
            j = pair[j] + 1
            continue
        if t == ',':
            entries.append(cur)
            cur = []
        else:
            cur.append(j)
        j += 1
    if cur:
        entries.append(cur)
    copies = []
    for e in entries:
        first = toks[e[0]][1]
        if first == '&' or first == 'this' or first == '...':
            continue
        copies.append(' '.join(toks[x][1] for x in e))
    return copies

SCALAR_WORDS = {'nullptr', 'true', 'false', 'this'}

def arm_is_plain(arm):
    """A conditional's arm that cannot make it a class temporary: a literal, an address, or a name
    (an lvalue or an enumerator, so both such arms yield no temporary)."""
    if not arm:
        return False
    if len(arm) == 1 and (arm[0][0] in ('num', 'chr') or arm[0][1] in SCALAR_WORDS):
        return True
    if arm[0][1] == '&' and all(t[0] == 'ident' or t[1] in ('::', '.', '->', '*', '&') for t in arm):
        return True
    return all(t[0] == 'ident' and t[1] not in KEYWORDS_EXPR or t[1] in ('::', '.', '->') for t in arm) or \
        arm[0][1] == '*' and len(arm) > 1 and all(t[0] == 'ident' or t[1] in ('::', '.', '->') for t in arm[1:])

def arm_is_scalar(arm):
    """An arm that makes the conditional a number or a pointer: a literal, nullptr or an address."""
    if len(arm) == 1 and (arm[0][0] in ('num', 'chr') or arm[0][1] in ('nullptr', 'true', 'false')):
        return True
    return bool(arm) and arm[0][1] == '&' and arm_is_plain(arm)

def conditional_arms(toks, st, pos, pair):
    """The two arms of the conditional whose '?' is toks[st[pos]]."""
    first, second, depth, nested = [], [], 0, 0
    cur = first
    for i in st[pos + 1:]:
        k, s, _ = toks[i]
        if s in ('(', '[', '{'):
            depth += 1
        elif s in (')', ']', '}'):
            depth -= 1
            if depth < 0:
                break
        elif depth == 0 and s == '?':
            nested += 1
        elif depth == 0 and s == ':' and cur is first:
            if nested:
                nested -= 1
            else:
                cur = second
                continue
        elif depth == 0 and s in (',', ';') and cur is second:
            break
        cur.append(toks[i])
    return first, second

def declared_type(toks, before, name):
    """The written type of the nearest declaration of `name` before token index `before`."""
    for j in range(before - 1, 0, -1):
        k, s, _ = toks[j]
        if k != 'ident' or s != name or j + 1 >= len(toks):
            continue
        nxt = toks[j + 1][1]
        prev = toks[j - 1]
        if nxt not in ('=', ';', ',', ')', '{', '(', ':') or not (prev[0] == 'ident' and prev[1] not in KEYWORDS_EXPR or prev[1] in ('>', '*', '&', '&&', '>>')):
            continue
        typ, d = [], 0
        m = j - 1
        while m >= 0:
            t = toks[m][1]
            if t in ('>', '>>'):
                d += 2 if t == '>>' else 1
            elif t == '<':
                d -= 1
            elif d == 0 and (t in ('(', ',', ';', '{', '}', ')', '[', ':', '=') or toks[m][0] == 'pp'):
                break
            typ.insert(0, t)
            m -= 1
        typ = [t for t in typ if t not in ('for', 'static', 'const', 'constexpr', 'inline')]
        return typ
    return None

def argument_slot(toks, i, pair):
    """(index of the '(' of the call, argument position) of the braces at toks[i], if an argument."""
    j, depth, pos = i - 1, 0, 0
    while j >= 0:
        t = toks[j][1]
        if t in (')', ']', '}'):
            j = pair.get(j, j) - 1
            continue
        if t == ',':
            pos += 1
        elif t == '(':
            return j, pos
        elif t in ('[', '{', ';'):
            return None
        j -= 1
    return None

def bare_braces_safe(toks, i, pair, path, types):
    """Whether braces passed as an argument build a value that owns nothing or is no aggregate, by
    the parameter's type in every declaration of the callee (the first argument's, for exchange)."""
    slot = argument_slot(toks, i, pair)
    if not slot:
        return False
    open_paren, pos = slot
    callee = toks[open_paren - 1]
    if callee[0] != 'ident':
        return False
    if callee[1] == 'exchange' and pos == 1:
        name, j = None, open_paren + 1
        while j < i and toks[j][1] != ',':
            if toks[j][0] == 'ident':
                name = toks[j][1]
            j += 1
        typ = declared_type(toks, i, name) if name else None
        if not typ:
            typ = types.member_type(name, path) if name else None
        return bool(typ) and not braced_at_risk(types.type_info(typ, {}, 0, path))
    params = types.parameters(callee[1], pos, path)

    def referred(t):
        # braces for a reference parameter build a temporary of the type it refers to
        while t and t[-1] in ('&', '&&'):
            t = t[:-1]
        return t

    return bool(params) and all(not braced_at_risk(types.type_info(referred(t), {}, 0, p)) for t, p in params)

def braced_at_risk(info):
    agg, destruction = info
    return agg and destruction != 'trivial'

def scan(text, path, types):
    """(line, what, line of the co_await) of each temporary at risk in the file `path`."""
    toks = tokens(text)
    macros = awaiting_macros(toks)
    pair, kind, lambdas = analyse(toks)
    hits = []
    for st in statements(toks, kind, pair):
        awaits = [i for i in st if toks[i][0] == 'ident' and (toks[i][1] == 'co_await' or
                  toks[i][1] in macros and i + 1 < len(toks) and toks[i + 1][1] == '(')]
        if not awaits:
            continue
        aw = awaits[0]
        for pos, i in enumerate(st):
            k, s, line = toks[i]
            if k != 'punct':
                continue
            if s == '?':
                a, b = conditional_arms(toks, st, pos, pair)
                if arm_is_plain(a) and arm_is_plain(b) or arm_is_scalar(a) or arm_is_scalar(b):
                    continue
                hits.append((line, 'a conditional ?: of unknown type', toks[aw][2]))
            elif s == '{' and kind.get(i) == 'init':
                named = toks[i - 1][0] == 'ident' or toks[i - 1][1] in ('>', '>>')
                if named and toks[i - 1][1] in KEYWORDS_EXPR:
                    named = False
                if named:
                    start = name_start(toks, i)
                    typ = [toks[x][1] for x in range(start, i)]
                    if not braced_at_risk(types.type_info(typ, {}, 0, path)):
                        continue
                    hits.append((line, 'a braced ' + ''.join(typ) + '{...}', toks[aw][2]))
                else:
                    if bare_braces_safe(toks, i, pair, path, types):
                        continue
                    hits.append((line, 'a braced argument {...}', toks[aw][2]))
            elif s == '[' and i in lambdas:
                risky = []
                for c in copy_captures(toks, i, pair):
                    if re.fullmatch(r'\w+ = &[^&].*', c):
                        continue  # an address
                    if re.fullmatch(r'\w+', c):
                        typ = declared_type(toks, i, c)
                        if typ and typ != ['auto'] and types.type_info(typ, {}, 0, path)[1] == 'trivial':
                            continue
                    risky.append(c)
                if risky:
                    hits.append((line, 'a lambda copying [' + ', '.join(risky) + ']', toks[aw][2]))
    return hits

# ---- what a braced name builds: a class with constructors, or an aggregate that owns nothing ----

SCALARS = {'bool', 'char', 'short', 'int', 'long', 'unsigned', 'signed', 'float', 'double', 'void',
           'char8_t', 'char16_t', 'char32_t', 'wchar_t', 'size_t', 'ssize_t', 'ptrdiff_t', 'uintptr_t',
           'intptr_t', 'byte', 'nullptr_t', 'int8_t', 'int16_t', 'int32_t', 'int64_t', 'uint8_t',
           'uint16_t', 'uint32_t', 'uint64_t', 'string_view', 'u8string_view', 'nullopt_t', 'monostate',
           'in_place_t', 'milliseconds', 'microseconds', 'nanoseconds', 'seconds', 'minutes', 'hours',
           'sockaddr', 'sockaddr_in', 'sockaddr_in6', 'sockaddr_storage', 'in_addr', 'in6_addr',
           'timespec', 'timeval'}
TRIVIAL_TEMPLATES = {'span', 'reference_wrapper', 'duration', 'time_point', 'atomic', 'basic_string_view',
                     'coroutine_handle', 'integral_constant'}
SUMS = {'optional', 'pair', 'array', 'tuple', 'variant', 'expected', 'unexpected'}
QUALIFIERS = {'const', 'volatile', 'mutable', 'inline', 'constexpr', 'typename', 'struct', 'class', 'enum'}

def split_args(toks):
    """Top-level comma split of the tokens between a template's angle brackets."""
    args, cur, depth = [], [], 0
    for t in toks:
        if t in ('<', '(', '[', '{'):
            depth += 1
        elif t in ('>', ')', ']', '}'):
            depth -= 1
        elif t == '>>':
            depth -= 2
        if t == ',' and depth == 0:
            args.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        args.append(cur)
    return args

def parse_type(toks):
    """(last name component, template argument token lists, pointer or reference?) of a type's tokens."""
    toks = [t for t in toks if t not in QUALIFIERS]
    if not toks:
        return None, [], False
    if toks[-1] in ('*', '&', '&&'):
        return None, [], True
    args = []
    if toks[-1] in ('>', '>>'):
        depth = 0
        j = len(toks) - 1
        while j >= 0:
            t = toks[j]
            depth += 2 if t == '>>' else 1 if t == '>' else -1 if t == '<' else 0
            if depth <= 0 and t == '<':
                break
            j -= 1
        inner = toks[j + 1:-1] + (['>'] if toks[-1] == '>>' else [])
        args = split_args(inner)
        toks = toks[:j]
    if not toks:
        return None, [], False
    return toks[-1], args, False

class Types:
    def __init__(self, root, dirs):
        self.files = []
        for d in dirs:
            for r, _, fs in os.walk(os.path.join(root, d)):
                for f in fs:
                    if f.endswith(('.h', '.cc', '.hpp', '.cpp', '.inc')):
                        self.files.append(os.path.join(r, f))
        self.text = {}
        self.cache = {}
        self.defs = None

    def _text(self, p):
        if p not in self.text:
            with open(p, errors='replace') as fh:
                self.text[p] = fh.read()
        return self.text[p]

    def near(self, found, context):
        """The definitions a file can see: its own, its folder's and its includes'; all when none is."""
        if not context:
            return found
        text = self._text(context)
        includes = set(re.findall(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', text, re.M))
        folder = os.path.dirname(context)
        near = [(p, m) for p, m in found
                if p == context or os.path.dirname(p) == folder or any(p.endswith('/' + i) for i in includes)]
        return near or found

    DEFINITION = re.compile(r'\b(?:struct|class|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?:\s+final)?\s*(?::[^;{]*)?\{'
                            r'|\busing\s+(\w+)\s*=|\benum\s+(?:class\s+|struct\s+)?(\w+)\b')

    def definitions(self, name):
        """Each class head, alias or enum named `name` in the tree."""
        if self.defs is None:
            self.defs = {}
            for p in self.files:
                text = self._text(p)
                for m in self.DEFINITION.finditer(text):
                    line_start = text.rfind('\n', 0, m.start()) + 1
                    if text[line_start:m.start()].lstrip().startswith(('//', '*')):
                        continue
                    self.defs.setdefault(m.group(1) or m.group(2) or m.group(3), []).append((p, m))
        return self.defs.get(name, [])

    def info(self, name, args=(), depth=0, context=None):
        """(at risk when braced?, destruction) of the class `name`: destruction is 'trivial' when a
        value owns nothing a bitwise copy would free twice, else 'owning' or 'unknown'."""
        if name in SCALARS:
            return False, 'trivial'
        key = (name, tuple(tuple(a) for a in args), context)
        if key in self.cache:
            return self.cache[key]
        if depth > 8:
            return True, 'unknown'
        self.cache[key] = (True, 'unknown')
        results = []
        for p, m in self.near(self.definitions(name), context):
            text = self._text(p)
            head = m.group(0)
            if head.startswith('enum'):
                results.append((False, 'trivial'))
            elif head.startswith('using'):
                end = text.find(';', m.end())
                t = [x[1] for x in tokens(text[m.end():end])]
                if parse_type(t)[0] == name:
                    continue  # the same name brought into another namespace
                results.append(self.type_info(t, {}, depth + 1, p))
            else:
                results.append(self.body_info(name, text, m, args, depth, p))
        if not results:
            v = (True, 'unknown')
        else:
            # a braced value is at risk when any definition it may name is an aggregate that owns
            agg = any(r[0] and r[1] != 'trivial' for r in results)
            ds = {r[1] for r in results}
            v = (agg, 'trivial' if ds == {'trivial'} else 'owning' if 'owning' in ds else 'unknown')
        self.cache[key] = v
        return v

    def declaration_sites(self, name):
        """(path, index after '(') of each function declaration named `name` in the tree."""
        pat = re.compile(r'(?<![.>\w])' + re.escape(name) + r'\s*\(')
        out = []
        for p in self.files:
            text = self._text(p)
            if name + '(' not in text and name + ' (' not in text:
                continue
            for m in pat.finditer(text):
                before = text[max(0, m.start() - 200):m.start()]
                before = re.sub(r'\w+::$', '', before.rstrip())
                b = before.rstrip()
                # a declaration has a return type just before the name, a call does not
                word = re.search(r'(\w+|[>*&])\s*$', b)
                if not word or word.group(1) in KEYWORDS_EXPR or word.group(1) in ('co_await', 'return'):
                    continue
                if b.endswith(('.', '->', '=', '(', ',')):
                    continue
                out.append((p, m.end()))
        return out

    def parameters(self, name, pos, context):
        """The written type, and its file, of parameter `pos` in each declaration of `name`."""
        found = []
        for p, start in self.near(self.declaration_sites(name), context):
            text = self._text(p)
            toks, depth = [], 1
            for x in iter_tokens(text, start):
                if x[1] in ('(', '[', '{'):
                    depth += 1
                elif x[1] in (')', ']', '}'):
                    depth -= 1
                    if depth == 0:
                        break
                toks.append(x[1])
            params = split_args(toks)
            if pos >= len(params):
                continue
            param = params[pos]
            if '=' in param:
                param = param[:param.index('=')]
            if len(param) >= 2 and re.fullmatch(r'[A-Za-z_]\w*', param[-1]) and param[-2] != '::':
                param = param[:-1]
            if not param or any(t in ('.', '->') for t in param):
                continue  # a call, after all
            found.append((param, p))
        return found

    def member_type(self, name, context):
        """The written type of a member or variable `name` declared in the file `context`."""
        if not context:
            return None
        toks = tokens(self._text(context))
        return declared_type(toks, len(toks), name)

    def template_params(self, text, start):
        """The names of the template parameters declared just before a class head."""
        before = text[max(0, start - 400):start].rstrip()
        m = re.search(r'template\s*<([^<>]*(?:<[^<>]*>[^<>]*)*)>\s*$', before)
        if not m:
            return []
        names = []
        for part in split_args([x[1] for x in tokens(m.group(1))]):
            part = [t for t in part if t != '...']
            if '=' in part:
                part = part[:part.index('=')]
            if part:
                names.append(part[-1])
        return names

    def body_info(self, name, text, m, args, depth, path):
        params = self.template_params(text, m.start())
        subst = {p: list(a) for p, a in zip(params, args)}
        head = [x[1] for x in tokens(text[m.start():m.end() - 1])]
        body, depth_ = [], 1
        for x in iter_tokens(text, m.end()):
            depth_ += 1 if x[1] == '{' else -1 if x[1] == '}' else 0
            body.append(x[1])
            if depth_ == 0:
                break
        aggregate, destruction = True, 'trivial'

        def worse(v):
            nonlocal destruction
            if v == 'owning' or destruction == 'owning':
                destruction = 'owning'
            elif v == 'unknown':
                destruction = 'unknown'

        if ':' in head:
            for b in split_args(head[head.index(':') + 1:]):
                if 'virtual' in b:
                    aggregate = False
                b = [t for t in b if t not in ('public', 'private', 'protected', 'virtual')]
                worse(self.type_info(b, subst, depth + 1, path)[1])
        # the declarations at the body's own depth; function bodies are skipped whole
        decls, decl, d, i = [], [], 0, 0
        while i < len(body):
            t = body[i]
            if d == 0 and t == '}':
                break
            if d == 0 and t == '{' and '(' in decl:
                j, dd = i, 0
                while j < len(body):
                    dd += 1 if body[j] == '{' else -1 if body[j] == '}' else 0
                    if dd == 0:
                        break
                    j += 1
                decls.append(decl)
                decl = []
                i = j + 1
                continue
            if t in ('(', '[', '{'):
                d += 1
            elif t in (')', ']', '}'):
                d -= 1
            if d == 0 and t == ';':
                decls.append(decl)
                decl = []
            elif d == 0 and t == ':' and decl in (['public'], ['private'], ['protected']):
                decl = []
            else:
                decl.append(t)
            i += 1
        for dl in decls:
            dl = [t for t in dl if t not in ('constexpr', 'inline', 'consteval', 'nodiscard')]
            while dl[:2] == ['[', '[']:
                dl = dl[dl.index(']') + 2:] if ']' in dl else []
            if not dl:
                continue
            first = dl[0]
            if first in ('using', 'typedef', 'static', 'friend', 'template', 'static_assert', 'enum', 'struct',
                         'class', 'union', 'operator'):
                if first == 'using' and len(dl) > 2 and dl[-1] == dl[-3] and dl[-2] == '::':
                    aggregate = False  # inherited constructors
                continue
            if first in ('explicit', 'virtual'):
                aggregate = False
                if '~' in dl:
                    worse('owning')
                continue
            if first == name and len(dl) > 1 and dl[1] == '(':
                aggregate = False
                continue
            if first == '~':
                if not ('=' in dl and 'default' in dl):
                    worse('owning')
                continue
            cut, fn, angle = len(dl), False, 0
            for n, t in enumerate(dl):
                angle += 1 if t == '<' else -1 if t == '>' else 0
                if angle == 0 and t in ('=', '{', '[', ':'):
                    cut = n
                    break
                if angle == 0 and t == '(':
                    fn = True
                    break
            if fn:
                continue  # a member function
            parts = split_args(dl[:cut])
            typ = parts[0][:-1] if parts and len(parts[0]) > 1 else []
            if typ:
                worse(self.type_info(typ, subst, depth + 1, path)[1])
        return aggregate, destruction

    def type_info(self, typ, subst, depth, context=None):
        """(at risk when braced?, destruction) of a value of the type written as `typ`."""
        typ = [t for t in typ if t not in QUALIFIERS]
        if len(typ) == 1 and typ[0] in subst:
            typ = subst[typ[0]]
        n, args, ref = parse_type(typ)
        if ref:
            return False, 'trivial'
        if n is None:
            return True, 'unknown'
        if n in subst:
            return self.type_info(subst[n], {}, depth, context)
        if n in SCALARS or n in TRIVIAL_TEMPLATES:
            return False, 'trivial'
        if n in SUMS:
            vs = [self.type_info(a, subst, depth, context)[1] for a in args
                  if not (len(a) == 1 and a[0][:1].isdigit())]
            d = 'trivial' if all(v == 'trivial' for v in vs) else 'owning'
            return n == 'array' and d != 'trivial', d
        if typ[:1] in (['std'], ['boost']):
            return False, 'owning'
        return self.info(n, args, depth, context)


SOURCE_DIRS = ['src', 'examples', 'bench', 'tests', 'fuzz']
SOURCE_SUFFIXES = ('.h', '.cc', '.hpp', '.cpp', '.c', '.inc')

def normalise(line):
    return ' '.join(line.split())

def read_allowed(path):
    """{(file, code line)} reviewed as harmless; a '#' line gives the reason of the entries below it."""
    allowed = []
    if not os.path.exists(path):
        return allowed
    with open(path) as fh:
        for n, line in enumerate(fh, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            file, sep, code = line.partition(': ')
            if not sep:
                raise SystemExit(f'{path}:{n}: expected "FILE: CODE LINE"')
            allowed.append((file, normalise(code), n))
    return allowed

def check(root, dirs=SOURCE_DIRS, allow_path=None):
    """The problems of the tree under `root`, one text each."""
    types = Types(root, dirs)
    allowed = read_allowed(allow_path) if allow_path else []
    allowed_keys = {(f, c) for f, c, _ in allowed}
    used = set()
    problems = []
    for p in sorted(types.files):
        if not p.endswith(SOURCE_SUFFIXES):
            continue
        text = types._text(p)
        if 'co_await' not in text:
            continue
        rel = os.path.relpath(p, root)
        lines = text.split('\n')
        for line, what, aw in scan(text, p, types):
            code = normalise(lines[line - 1]) if line <= len(lines) else ''
            if (rel, code) in allowed_keys:
                used.add((rel, code))
                continue
            problems.append(f'{rel}:{line}: {what} is a temporary in the full-expression of the co_await on '
                            f'line {aw}; g++ 12 copies it into the coroutine frame bit for bit and destroys both '
                            f'copies: name the value in a local before the co_await')
    for f, c, n in allowed:
        if (f, c) not in used:
            problems.append(f'{os.path.relpath(allow_path, root)}:{n}: {f}: no such site any more; remove the entry')
    return problems

def main(argv):
    if len(argv) != 2:
        print('usage: await_temporaries.py SOURCE_TREE', file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    problems = check(root, allow_path=os.path.join(here, 'await_temporaries.allow'))
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} temporaries g++ 12 would destroy twice', file=sys.stderr)
        return 1
    print('await_temporaries: no temporary at risk beside a co_await')
    return 0

if __name__ == '__main__':
    sys.exit(main(sys.argv))
