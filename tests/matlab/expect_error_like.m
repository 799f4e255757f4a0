function message = expect_error_like(fn, pattern)
  % Calls fn and fails unless it raises an error whose message, less the
  % "kessra_: " prefix, matches the regular expression `pattern`. Returns the
  % message.
  message = '';
  try
    fn();
  catch err
    message = regexprep(err.message, '^kessra_: ', '');
  end
  if isempty(message)
    error('expect_error_like:none', 'expected an error matching [%s]', pattern);
  end
  if isempty(regexp(message, pattern, 'once'))
    error('expect_error_like:mismatch', ...
          'expected an error matching\n  [%s]\nbut got\n  [%s]', pattern, message);
  end
end
