// Tables of test cases: each case begins with its name, which names the
// test and is what gtest prints of it.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

struct named_case {
	const char *name;

	friend std::ostream &operator<<(std::ostream &os, const named_case &c)
	{
		return os << c.name;
	}
};

struct case_name {
	template <class T>
	std::string operator()(const testing::TestParamInfo<T> &info) const
	{
		return info.param.name;
	}
};
