#!/usr/bin/env bash
# Checks the version that scripts/package gives the packages, in a git
# repository of its own: the changelog's on the commit that set it, and
# <version>+git<YYYYMMDD>.<commit> (by the commit's date in UTC) on a later
# commit, with changes not yet committed and in a tree from git archive;
# the changelog's where no commit is known.
#   package_version_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
source_dir=$(cd "$1" && pwd)
for tool in git dpkg-parsechangelog; do
	command -v "$tool" >/dev/null || skip_or_fail "no $tool to check versions with"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/debian" "$repo/scripts/lib"
cp "$source_dir/scripts/lib/version.sh" "$source_dir/scripts/lib/archived-commit" \
	"$repo/scripts/lib/"
cp "$source_dir/.gitattributes" "$repo/"

set_changelog() {  # version
	printf '%s\n' "telemetry-path ($1) unstable; urgency=medium" "" \
		"  * Release $1." "" \
		" -- Maintainers <maintainers@example.org>  Tue, 22 Dec 2026 08:00:00 +0000" \
		>"$repo/debian/changelog"
}
commit() {  # committer date, message
	git -C "$repo" add -A
	GIT_COMMITTER_DATE=$1 GIT_AUTHOR_DATE=$1 git -C "$repo" \
		-c user.name=Tester -c user.email=tester@example.org \
		commit -q -m "$2"
	git -C "$repo" rev-parse HEAD | cut -c1-7
}
version_of() {  # tree
	# shellcheck source=scripts/lib/version.sh
	(cd "$1" && source scripts/lib/version.sh && package_version &&
		echo "$VERSION")
}
expect() {  # tree, version, what
	local got
	got=$(version_of "$1")
	[[ $got == "$2" ]] || fail "$3: version $got, not $2"
}
archive_of() {  # commit, directory
	mkdir -p "$2"
	git -C "$repo" archive "$1" | tar -x -C "$2"
}

git -C "$repo" init -q
set_changelog 0.1.0
echo one >"$repo/file"
commit 2026-12-22T08:00:00Z "Release 0.1.0" >/dev/null
expect "$repo" 0.1.0 "the release commit"

echo untracked >"$repo/new"
expect "$repo" "0.1.0+git20261222.$(git -C "$repo" rev-parse HEAD | cut -c1-7)" \
	"the release commit with a new file"
rm "$repo/new"
echo two >"$repo/file"
expect "$repo" "0.1.0+git20261222.$(git -C "$repo" rev-parse HEAD | cut -c1-7)" \
	"the release commit with a change"

# Past midnight two hours east of UTC, still the 23rd in UTC.
later=$(commit 2026-12-24T00:30:00+02:00 "A change")
expect "$repo" "0.1.0+git20261223.$later" "a later commit"
sed -i 's/  \* Release 0.1.0./  * Release 0.1.0, said better./' \
	"$repo/debian/changelog"
reworded=$(commit 2026-12-24T10:00:00Z "The changelog's words")
expect "$repo" "0.1.0+git20261224.$reworded" \
	"a later commit that changes the changelog, not its version"

set_changelog 0.2.0
release=$(commit 2026-12-24T12:00:00Z "Release 0.2.0")
expect "$repo" 0.2.0 "the next release commit"

archive_of "$later" "$work/later"
expect "$work/later" "0.1.0+git20261223.$later" "git archive of a later commit"
# Nothing in an archive tells a release: it names its commit too.
archive_of "$release" "$work/release"
expect "$work/release" "0.2.0+git20261224.$release" \
	"git archive of the release commit"
# An archive unpacked inside a clone is still the archive's commit.
archive_of "$later" "$repo/build-package/later"
expect "$repo/build-package/later" "0.1.0+git20261223.$later" \
	"git archive of a later commit unpacked in the repository"
rm -r "$repo/build-package"

mkdir "$work/copy"
(cd "$repo" && find . -mindepth 1 -maxdepth 1 ! -name .git \
	-exec cp -a -t "$work/copy" {} +)
expect "$work/copy" 0.2.0 "a copy without the repository"

((failures > 0)) || echo "versions as expected"
finish
