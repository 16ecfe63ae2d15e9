return results;
