function expect_error(fn, expected)
  % Calls fn and fails unless it raises an error whose message, less the
  % "kessra_: " that Octave puts before every message of the module, is
  % exactly `expected`.
  message = caught_message(fn);
  if ~strcmp(message, expected)
    error('expect_error:mismatch', 'expected error\n  [%s]\nbut got\n  [%s]', ...
          expected, message);
  end
end

function message = caught_message(fn)
  try
    fn();
  catch err
    message = regexprep(err.message, '^kessra_: ', '');
    return;
  end
  error('expect_error:none', 'expected an error, but the call succeeded');
end
