#!/usr/bin/env bash
# Fails, naming file:line, on the coroutine forms that g++ 12 miscompiles
# (docs/coroutines.md): a closure with a by-value capture or a temporary of a
# named type in the arguments of an awaited call, a braced default of a
# by-value coroutine parameter, and co_await in a conditional expression.
# Usage: scripts/check_coroutines.sh [files...] (default: src, tests, bench, fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  mapfile -t files < <(cd "$root" && find src tests bench fuzz -path tests/browser -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
  cd "$root"
else
  files=("$@")
fi

perl -e '
use strict;
use warnings;
local $/;

# The text from the "(" at $p to its ")", or "" when a ";" comes first.
sub group {
  my ($t, $p) = @_;
  my $depth = 0;
  for (my $q = $p; $q < length $t; $q++) {
    my $c = substr($t, $q, 1);
    if ($c eq "(") { $depth++ }
    elsif ($c eq ")") { return substr($t, $p, $q - $p + 1) if --$depth == 0 }
    elsif ($c eq ";" && $depth == 0) { last }
  }
  return "";
}

# Lambda bodies run later, outside the awaited expression: blank them,
# braces kept.
sub without_bodies {
  my ($s) = @_;
  while ($s =~ /(?:[)\]]|->\s*[\w:]+(?:<[^{};]*>)?)\s*(?:mutable\s*)?\{/g) {
    my $open = $+[0] - 1;
    my $depth = 0;
    my $q = $open;
    for (; $q < length $s; $q++) {
      my $c = substr($s, $q, 1);
      if ($c eq "{") { $depth++ } elsif ($c eq "}") { last if --$depth == 0 }
    }
    substr($s, $open + 1, $q - $open - 1) = " " x ($q - $open - 1) if $q > $open + 1;
    pos($s) = $open + 1;
  }
  return $s;
}

# Of the standard types only std::array is an aggregate; ours may be.
sub aggregate { my ($type) = @_; return $type !~ /^(?:::)?std::/ || $type =~ /^(?:::)?std::array$/; }

my $found = 0;
for my $f (@ARGV) {
  open my $fh, "<", $f or die "$f: $!\n";
  my $t = <$fh>;
  close $fh;
  # Comments and literals never match; line breaks stay for the numbers.
  my $blank = sub { my $m = shift; $m =~ s/[^\n]/ /g; $m };
  $t =~ s{//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n])+\x27}{$blank->($&)}gse;
  my $report = sub {
    my ($at, $what) = @_;
    my $line = 1 + (substr($t, 0, $at) =~ tr/\n//);
    print "$f:$line: $what (docs/coroutines.md)\n";
    $found = 1;
  };
  while ($t =~ /\bco_await\s+(?:[\w:.]|->)*\s*(?=\()/g) {
    my $at = $-[0];
    my $args = without_bodies(group($t, $+[0]));
    $report->($at, "closure with a by-value capture in an awaited call")
      if $args =~ /(?<![\w\])>])\s*\[\s*(?:=|&\s*,|(?!this\s*\])[A-Za-z_])[^\]]*\]\s*(?:\(|\{|mutable|->)/;
    (my $braced = $args) =~ s/->\s*[\w:]+(?:<[^{};]*>)?\s*(?=\{)/ /g;
    while ($braced =~ /\b((?!(?:return|mutable|noexcept|else|const)\b)[A-Za-z_][\w:]*)(?:<[^();]*>)?\s*\{/g) {
      $report->($at, "braced temporary $1\{...} in an awaited call") if aggregate($1);
    }
  }
  while ($t =~ /\?\s*co_await\b/g) {
    $report->($-[0], "co_await in a conditional expression");
  }
  while ($t =~ /\bawaitable<[^;{}()]*>\s+[\w:]+\s*(?=\()/g) {
    my $at = $-[0];
    my $params = group($t, $+[0]);
    for my $p (split /,(?![^(){}<>]*[)}>])/, substr($params, 1, -1)) {
      $report->($at, "braced default of a by-value coroutine parameter")
        if $p =~ /^\s*(?:const\s+)?([\w:]+)[^=&]*=\s*(?:[\w:]+(?:<[^()]*>)?\s*)?\{/ && aggregate($1);
    }
  }
}
exit $found;
' "${files[@]}" || { echo "coroutine forms that g++ 12 miscompiles, see docs/coroutines.md" >&2; exit 1; }
