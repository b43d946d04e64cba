#!/usr/bin/env python3
"""Checks the delta engine's folders against their order.

The folders of delta/ are layers, bottom first in the order delta/CMakeLists.txt adds them.
A file may include headers of its own folder and of the folders below it, never above, so
the folders have no include cycle. Every file of the engine lies in one of them, and the
updater's sources (src/) include nothing of the maker's folder (the last one).

    check_layers.py ROOT      checks the tree at ROOT; exit status 1 with one line per fault
    check_layers.py --self-test
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"(delta/[^"]+)"', re.MULTILINE)
SUBDIRECTORY = re.compile(r'^\s*add_subdirectory\(\s*(\w+)\s*\)', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.cc', '.cpp')


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def folder_order(root):
    return SUBDIRECTORY.findall(read(os.path.join(root, 'delta', 'CMakeLists.txt')))


def sources(top):
    for directory, _, names in os.walk(top):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def find_cycle(edges):
    """One cycle of the folder graph as a list of folders, or None."""
    state = {}

    def visit(node, path):
        state[node] = 'open'
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 'open':
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        path.pop()
        state[node] = 'done'
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def check(root):
    faults = []
    order = folder_order(root)
    if not order:
        return ['delta/CMakeLists.txt adds no folder']
    rank = {folder: i for i, folder in enumerate(order)}
    edges = {}

    delta = os.path.join(root, 'delta')
    for path in sources(delta):
        relative = os.path.relpath(path, root)
        parts = relative.split(os.sep)
        if len(parts) != 3 or parts[1] not in rank:
            faults.append(f'{relative}: not in one of the folders {", ".join(order)}')
            continue
        own = parts[1]
        for included in INCLUDE.findall(read(path)):
            target = included.split('/')
            if len(target) != 3 or target[1] not in rank:
                faults.append(f'{relative}: includes {included}, which is in no folder of the engine')
                continue
            if not os.path.isfile(os.path.join(root, included)):
                faults.append(f'{relative}: includes {included}, which does not exist')
            other = target[1]
            if other == own:
                continue
            edges.setdefault(own, set()).add(other)
            if rank[other] > rank[own]:
                faults.append(f'{relative}: {own}/ includes {included} from {other}/, which lies above it')

    cycle = find_cycle(edges)
    if cycle:
        faults.append('include cycle between folders: ' + ' -> '.join(cycle))

    maker = order[-1]
    for path in sources(os.path.join(root, 'src')):
        for included in INCLUDE.findall(read(path)):
            if included.startswith(f'delta/{maker}/'):
                faults.append(f'{os.path.relpath(path, root)}: the updater includes {included} from the maker\'s side')
    return faults


def self_test():
    """Each case is a small tree and the faults it must (or must not) produce."""
    cmake = 'add_subdirectory(common)\nadd_subdirectory(executable)\nadd_subdirectory(apply)\nadd_subdirectory(make)\n'
    sound = {
        'delta/CMakeLists.txt': cmake,
        'delta/common/streams.h': '#pragma once\n',
        'delta/common/lzma2.h': '#include "delta/common/streams.h"\n',
        'delta/executable/program.h': '#include "delta/common/streams.h"\n',
        'delta/apply/patch.cc': '#include "delta/executable/program.h"\n#include "delta/common/lzma2.h"\n',
        'delta/make/writer.cc': '#include "delta/apply/patch.h"\n',
        'delta/apply/patch.h': '',
        'src/installation/task.cpp': '#include "delta/apply/patch.h"\n',
    }
    cases = [
        ('sound tree', {}, []),
        ('lower folder includes a higher one',
         {'delta/common/streams.cc': '#include "delta/executable/program.h"\n'},
         ['common/ includes delta/executable/program.h from executable/, which lies above it',
          'include cycle between folders: common -> executable -> common']),
        ('a folder includes the maker',
         {'delta/executable/program.cc': '#include "delta/make/writer.h"\n', 'delta/make/writer.h': ''},
         ['executable/ includes delta/make/writer.h from make/, which lies above it',
          'include cycle between folders: apply -> executable -> make -> apply']),
        ('file outside the folders',
         {'delta/loose.cc': '#include "delta/common/streams.h"\n'},
         ['delta/loose.cc: not in one of the folders']),
        ('include by the old flat path',
         {'delta/apply/old.cc': '#include "delta/streams.h"\n'},
         ['includes delta/streams.h, which is in no folder']),
        ('include of a missing header',
         {'delta/apply/gone.cc': '#include "delta/common/gone.h"\n'},
         ['includes delta/common/gone.h, which does not exist']),
        ('updater includes the maker',
         {'src/installation/pack.cpp': '#include "delta/make/writer.h"\n', 'delta/make/writer.h': ''},
         ['the updater includes delta/make/writer.h']),
    ]
    failed = False
    for name, extra, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for relative, text in {**sound, **extra}.items():
                path = os.path.join(root, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w') as f:
                    f.write(text)
            faults = check(root)
        missing = [e for e in expected if not any(e in fault for fault in faults)]
        unexpected = [f for f in faults if not any(e in f for e in expected)]
        if missing or unexpected:
            failed = True
            print(f'{name}: missing {missing}, unexpected {unexpected}')
    if failed:
        return 1
    print('every case as expected')
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip())
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
