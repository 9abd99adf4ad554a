# The version of the packages built from the tree in the current directory,
# which scripts/package gives them.  Sourced by it and by its test.
# shellcheck shell=bash disable=SC2034  # the variables are read by the callers

# in_repository: whether the current directory is the top of a git
# repository of its own, and not a tree that a repository merely holds (an
# archive unpacked under a clone's build directory).
in_repository() {
	local top
	top=$(git rev-parse --show-toplevel 2>/dev/null) &&
		[[ $(cd "$top" && pwd -P) == "$(pwd -P)" ]]
}

# package_version: sets RELEASE to debian/changelog's version, BUILT_FROM
# and BUILT_AT to the tree's commit and its time (seconds since the epoch;
# both empty where no commit is known) and VERSION to the packages' version:
# RELEASE on the commit that set it with nothing changed since (a release),
# RELEASE+git<YYYYMMDD>.<commit> by the commit's date in UTC for any later
# commit or changes not yet committed, which sorts after the release and
# names the commit.  A tree from git archive names its commit the same way
# (scripts/lib/archived-commit, filled in through export-subst), as nothing
# there tells a release; a tree with neither has RELEASE.
package_version() {
	local change set_by=""
	RELEASE=$(dpkg-parsechangelog -S Version)
	BUILT_FROM="" BUILT_AT=""
	VERSION=$RELEASE
	if in_repository; then
		BUILT_FROM=$(git rev-parse HEAD)
		BUILT_AT=$(git show -s --format=%ct HEAD)
		# Newest first: the release is the oldest of the commits in a row
		# that leave the changelog at this version.
		while read -r change; do
			[[ $(git show "$change:debian/changelog" 2>/dev/null |
				dpkg-parsechangelog -l- -S Version 2>/dev/null) == \
				"$RELEASE" ]] || break
			set_by=$change
		done < <(git log --format=%H -- debian/changelog)
		if [[ $set_by == "$BUILT_FROM" ]] && git diff --quiet HEAD -- &&
			[[ -z $(git ls-files --others --exclude-standard) ]]; then
			return 0
		fi
	elif [[ $(tail -n 1 scripts/lib/archived-commit 2>/dev/null) =~ \
		^([0-9a-f]{40})\ ([0-9]+)$ ]]; then
		BUILT_FROM=${BASH_REMATCH[1]} BUILT_AT=${BASH_REMATCH[2]}
	else
		return 0
	fi
	VERSION=$RELEASE+git$(date -u -d "@$BUILT_AT" +%Y%m%d).${BUILT_FROM:0:7}
}
