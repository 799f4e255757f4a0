function [dir, cleanup] = fixture_dir()
  % A new empty folder for one test's files; it is removed when `cleanup`
  % goes out of scope.
  dir = tempname();
  mkdir(dir);
  cleanup = onCleanup(@() remove_dir(dir));
end

function remove_dir(dir)
  if exist(dir, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(dir, 's');
  end
end
