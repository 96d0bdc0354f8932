@echo off
rem The station's scheduled upload: start this file from the Task Scheduler, hourly, with
rem pause_on_error = no in uploader.ini. It runs the uploader in this file's own folder. With
rem outbox = yes in uploader.ini the uploader keeps tosend.txt and its own files itself, and
rem this file touches nothing; it asks the uploader (--setting outbox), which reads uploader.ini
rem as a run does, and touches nothing either unless the answer is no. With outbox = no, after
rem   exit code 0: every line was delivered, so tosend.txt is deleted;
rem   exit code 8: lines were skipped as unreadable or the file changed during the run, so it is
rem                renamed to tosend-DATE.txt for a look, and a bad line is not sent for ever;
rem   any other code: tosend.txt stays for the next run.
rem Its exit code is the uploader's, the task's "last run result".
cd /d "%~dp0"
set outbox=
for /f "usebackq delims=" %%a in (`uploader.exe --setting outbox 2^>nul`) do set outbox=%%a
uploader.exe
set code=%errorlevel%
if not "%outbox%"=="no" goto end
if "%code%"=="0" del tosend.txt
if not "%code%"=="8" goto end
rem The date and time in the system's own format, made fit for a file name; a number is added
rem when a file of that name is there already.
set stamp=%date%-%time%
set stamp=%stamp:/=-%
set stamp=%stamp:.=-%
set stamp=%stamp::=-%
set stamp=%stamp:,=-%
set stamp=%stamp: =%
set name=tosend-%stamp%.txt
set number=1
:free
if not exist "%name%" goto rename
set /a number+=1
set name=tosend-%stamp%-%number%.txt
goto free
:rename
ren tosend.txt "%name%"
:end
exit /b %code%
